// The connecting socket over TLS against a TLS peer on 127.0.0.1: the certificate check and
// the words for each failure, trust by fingerprint, the handshake's failures, and the byte path
// under the plain one's cases (one byte per read notification, one close after the last byte).

#include "net/socket.h"
#include "net/tls.h"
#include "net/winsock.h"
#include "platform/report.h"
#include "support/loopback.h"
#include "support/test_certs.h"
#include "support/tls_peer.h"

#include <QTest>
#include <memory>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

using namespace corvane;

namespace {

// Runs a client socket through real TLS connects to a peer on the loopback address; each of these
// tests issues its own certificate and scripts what the peer does with the connection. Attach
// prepares the socket and collects what it is told in an Outcome, which the tests poll while the
// event loop runs. The resolver and the CA file belong to the layer, not to one socket, so init
// sets them before each row and cleanup clears them. The last test needs no peer: it builds a
// certificate in memory and checks the text made from its names.
constexpr const char* kHost = "tls.test.net";

// What one client socket was told, in order.
struct Outcome {
    QStringList infos;
    int opens = 0;
    QString error;
    // A copy of the exception that outlives the handler's call; null as long as OnError has not
    // run.
    std::unique_ptr<Exception> failure;
    // Gives null both when nothing has failed and when the failure was not about the certificate.
    const ECertificateError* certificate() const {
        return dynamic_cast<const ECertificateError*>(failure.get());
    }
};

// A test that assigns its own OnOpen or OnInfo after this call replaces the one set here and has
// to do its own recording, as CertificateCheck does for opens.
void Attach(TClientSocket& c, Outcome& o, std::uint16_t port) {
    c.Address = kHost;
    c.Port = std::to_string(port);
    c.Asynchronous = true;
    c.UseTls = true;
    c.OnInfo = [&o](TObject*, TInfoType code) { o.infos << QString::number(int(code)); };
    c.OnOpen = [&o](TObject*, int) { ++o.opens; };
    c.OnError = [&o](TObject*, const Exception& e) {
        o.error = ToQ(e.Message());
        // The handler sees only the base class. Copying the error as an Exception would cut off
        // Fingerprint and Key, so a certificate error is copied as its own type.
        if (const auto* cert = dynamic_cast<const ECertificateError*>(&e))
            o.failure = std::make_unique<ECertificateError>(*cert);
        else
            o.failure = std::make_unique<Exception>(e);
    };
}

} // namespace

class TestTls : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void CertificateCheck_data();
    void CertificateCheck();
    void HandshakeFailures_data();
    void HandshakeFailures();
    void BytePath_data();
    void BytePath();
    void DestroyedInsideHandler_data();
    void DestroyedInsideHandler();
    void PeerNamesInTheBox_data();
    void PeerNamesInTheBox();

private:
    std::unique_ptr<TestCertificates> FCerts;
    // Its CA issues none of the peers' certificates, so checking against it makes a good
    // certificate one of unknown issuer.
    std::unique_ptr<TestCertificates> FOtherCa;
    QStringList FReported;
};

void TestTls::initTestCase() {
    SocketStartup();
    FCerts = std::make_unique<TestCertificates>();
    FOtherCa = std::make_unique<TestCertificates>();
    QVERIFY2(FCerts->isValid() && FOtherCa->isValid(), qPrintable(FCerts->error()));
}

void TestTls::init() {
    ws::WSASetLastError(0);
    FReported.clear();
    SetExceptionReporter([this](const AnsiString& m) { FReported << ToQ(m); });
    // The test's name stands for 127.0.0.1 alone, whatever the host's files say.
    ws::SetResolver([](const std::string& name) -> std::uint32_t {
        return name == kHost ? htonl(INADDR_LOOPBACK) : 0;
    });
    // Set again for each row, because CertificateCheck may have switched the layer to the other
    // CA.
    ws::SetTlsCaFile(FCerts->caFile().toStdString());
}

void TestTls::cleanup() {
    loopback::Spin();
    ws::SetResolver(nullptr);
    ws::SetTlsCaFile({});
    SetExceptionReporter({});
}

void TestTls::CertificateCheck_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("trustIt");    // its fingerprint is in TrustedFingerprints
    QTest::addColumn<bool>("otherCa");    // the layer checks against another CA
    QTest::addColumn<QString>("reasons"); // empty: it connects

    QTest::newRow("issued by the trusted CA") << "good" << false << false << "";
    QTest::newRow("self-signed") << "self" << false << false << "self-signed";
    // The certificate is valid from 2020-01-01 to 2020-01-02, and the reason names the end date.
    QTest::newRow("expired") << "expired" << false << false << "expired on 2020-01-02";
    QTest::newRow("wrong name") << "other" << false << false
                                << "issued for other.test.net, www.other.test.net";
    // The certificate is the one from the first row; only the CA it is checked against differs.
    QTest::newRow("unknown issuer") << "good" << false << true << "unknown issuer";
    // Both faults have to be told, the name before the date, joined by a comma: stopping at the
    // first one would fail here.
    QTest::newRow("expired and for another name")
        << "all" << false << false << "issued for elsewhere.test.net, expired on 2020-01-02";
    // The same kinds of certificate fail above; a listed fingerprint is enough to connect despite
    // the fault.
    QTest::newRow("self-signed, trusted by its fingerprint") << "self" << true << false << "";
    QTest::newRow("expired, trusted by its fingerprint") << "expired" << true << false << "";
}

void TestTls::CertificateCheck() {
    QFETCH(QString, kind);
    QFETCH(bool, trustIt);
    QFETCH(bool, otherCa);
    QFETCH(QString, reasons);

    TestCertificates::Pair pair;
    if (kind == "good")
        pair = FCerts->issue(kind, {kHost});
    else if (kind == "self")
        pair = FCerts->selfSigned(kind, {kHost});
    else if (kind == "expired")
        pair = FCerts->issue(kind, {kHost}, "20200101000000Z", "20200102000000Z");
    else if (kind == "other")
        pair = FCerts->issue(kind, {"other.test.net", "www.other.test.net"});
    else if (kind == "all")
        pair = FCerts->issue(kind, {"elsewhere.test.net"}, "20200101000000Z", "20200102000000Z");
    QVERIFY2(pair.valid(), qPrintable(FCerts->error()));
    if (otherCa)
        ws::SetTlsCaFile(FOtherCa->caFile().toStdString());
    const QString fingerprint = FCerts->fingerprint(pair.cert);
    // A SHA-256 digest has 32 bytes, so 64 hex digits without separators.
    QCOMPARE(fingerprint.size(), 64);

    TlsPeer peer(pair.cert, pair.key);
    std::string received;
    // Where ssl is null there is no session to read from and received stays empty. The test looks
    // at received only after Finished is true, when the script no longer writes it.
    peer.Serve([&](SSL* ssl, int) {
        if (ssl)
            received = TlsPeer::ReadLine(ssl);
    });
    TClientSocket c(nullptr);
    Outcome o;
    Attach(c, o, peer.Port());
    // The entry 0000 matches no certificate, so the right fingerprint has to be found further down
    // the list.
    if (trustIt)
        c.TrustedFingerprints = {"0000", fingerprint.toStdString()};
    bool connectedAtOpen = false;
    // Replaces the handler from Attach, so it counts the open itself. It also notes whether
    // Connected is already true at that moment and sends at once, which needs a finished
    // handshake.
    c.OnOpen = [&](TObject*, int) {
        ++o.opens;
        connectedAtOpen = c.Connected();
        c.SendLine("NICK x\r");
    };
    // The line feed comes from here, so the text passed to SendLine ends in the carriage return
    // only; ReadLine returns the line without the line feed.
    c.TerminationChar = '\n';
    c.Connect();
    // Waits for either result, so a row that goes the wrong way fails at the checks below instead
    // of running into the timeout.
    QTRY_VERIFY(o.opens > 0 || o.failure);
    if (reasons.isEmpty()) {
        QVERIFY2(o.error.isEmpty(), qPrintable(o.error));
        // Connected, then the handshake, then the open: itConnected told once (the peer's
        // close may follow).
        QCOMPARE(o.infos.mid(0, 4), (QStringList{"0", "1", "2", "5"}));
        QVERIFY(!o.infos.mid(4).contains("2"));
        QVERIFY(connectedAtOpen);
        QTRY_VERIFY(peer.Finished());
        QCOMPARE(received, std::string("NICK x\r"));
    } else {
        QVERIFY(o.certificate());
        QCOMPARE(QString::fromStdString(o.certificate()->Fingerprint), fingerprint);
        const QString key = QString::fromLatin1(kHost) + ":" + QString::number(peer.Port());
        QCOMPARE(ToQ(o.certificate()->Key), key);
        // For the self-signed row the first line ends in "cannot be verified: self-signed". The
        // fingerprint follows on a second line in its shown form, while the exception's
        // Fingerprint holds the plain 64 digits.
        QCOMPARE(o.error,
                 "The certificate of " + key + " cannot be verified: " + reasons +
                     "\rSHA-256 fingerprint: " +
                     QString::fromStdString(ws::ShownFingerprint(fingerprint.toStdString())));
        QVERIFY(!c.Connected());
        QCOMPARE(o.opens, 0);
        // Nothing of the session reached the server.
        c.Disconnect();
        QTRY_VERIFY(peer.Finished());
        QCOMPARE(received, std::string());
    }
    QVERIFY(FReported.isEmpty());
}

void TestTls::HandshakeFailures_data() {
    QTest::addColumn<QString>("peerDoes");
    QTest::addColumn<QString>("error");

    QTest::newRow("reset in the handshake")
        << "reset"
        << "Could not Connect\rWinsock Error : Connection reset by peer";
    // An orderly close in the middle of the handshake is told in the same words as a reset.
    QTest::newRow("close in the handshake")
        << "close"
        << "Could not Connect\rWinsock Error : Connection reset by peer";
    // Said as what to change, not as the TLS layer's complaint.
    QTest::newRow("a plain IRC server")
        << "plain"
        << "The server answered without TLS: turn off Use TLS, or use its TLS port";
}

void TestTls::HandshakeFailures() {
    QFETCH(QString, peerDoes);
    QFETCH(QString, error);
    const TestCertificates::Pair pair = FCerts->issue("hs", {kHost});
    TlsPeer peer(pair.cert, pair.key);
    // The false after the script leaves out the peer's side of the handshake: the script gets the
    // bare descriptor and decides what the client sees in answer to its hello.
    peer.Serve(
        [peerDoes](SSL*, int fd) {
            char hello[512];
            // The greeting goes out before anything is read, since a plain IRC server may speak
            // first; sizeof text - 1 leaves out the terminating zero.
            if (peerDoes == "plain") {
                const char text[] = ":irc.test.net NOTICE * :*** Looking up your hostname\r\n";
                ::send(fd, text, sizeof text - 1, MSG_NOSIGNAL);
            }
            // The client's hello has come when this returns.
            (void)::recv(fd, hello, sizeof hello, 0);
            if (peerDoes == "reset") {
                // Linger switched on with zero seconds makes closing the descriptor reset the
                // connection rather than end it in order.
                const struct linger l { 1, 0 };
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            ::shutdown(fd, SHUT_RDWR);
        },
        false);
    TClientSocket c(nullptr);
    Outcome o;
    Attach(c, o, peer.Port());
    c.Connect();
    QTRY_VERIFY(o.failure);
    QVERIFY(!o.certificate());
    if (error.startsWith("TLS"))
        QVERIFY2(o.error.startsWith(error), qPrintable(o.error));
    else
        QCOMPARE(o.error, error);
    QCOMPARE(o.opens, 0);
    QVERIFY(!c.Connected());
    // Neither flag may stay set after a failure: the attempt is over, not waiting for more.
    QVERIFY(!c.Connecting());
    QVERIFY(FReported.isEmpty());
}

void TestTls::BytePath_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("record");  // bytes per TLS record
    QTest::addColumn<QString>("end"); // how the peer ends: notify, close, reset

    QByteArray listing;
    for (int i = 0; i < 300; ++i)
        listing += ":hub.test.net 364 Pelmor leaf" + QByteArray::number(i) +
                   ".test.net hub.test.net :1 a leaf\r\n";
    listing += ":hub.test.net 365 Pelmor * :End of LINKS list\r\n";
    // With 7 bytes per record the first line, 64 bytes with its CR LF, is spread over ten records,
    // so record borders fall inside lines. This row also ends with a TLS close_notify, which the
    // close rows leave out.
    QTest::newRow("a listing split across records, close_notify") << listing << 7 << "notify";
    QTest::newRow("close right after the last record") << listing << 16384 << "close";
    QTest::newRow("one record, then a reset") << listing << 16384 << "reset";
    // 1048576 bytes and the CR LF fill 64 records of 16384 and leave 2 bytes for a 65th.
    QTest::newRow("a 1 MB line") << QByteArray(1 << 20, 'x') + "\r\n" << 16384 << "notify";
    // With no data at all the close still has to be told, once, with nothing read before it.
    QTest::newRow("nothing, close") << QByteArray() << 1 << "close";
    // Bytes the session cannot take (a forged record) end it, and say why.
    QTest::newRow("a forged record after the listing") << listing << 16384 << "garbage";
}

void TestTls::BytePath() {
    QFETCH(QByteArray, data);
    QFETCH(int, record);
    QFETCH(QString, end);
    const TestCertificates::Pair pair = FCerts->issue("path", {kHost});
    TlsPeer peer(pair.cert, pair.key);
    std::atomic<bool> wrote{false};
    std::string fromClient;
    peer.Serve([&](SSL* ssl, int fd) {
        if (!ssl)
            return;
        // Waiting for the client's line first means that no data is sent before OnOpen has run.
        fromClient = TlsPeer::ReadLine(ssl);
        wrote = TlsPeer::Write(ssl, data.toStdString(), std::size_t(record));
        if (end == "reset") {
            // Only once the client has read it all: a reset drops what is not yet sent.
            (void)TlsPeer::ReadLine(ssl);
            const struct linger l { 1, 0 };
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else if (end == "notify") {
            SSL_shutdown(ssl);
        } else if (end == "garbage") {
            // Written to the descriptor itself, past the TLS layer, so the client's session cannot
            // authenticate these bytes.
            const char forged[] = "\x17\x03\x03\x00\x20 not a record of this session!!!";
            ::send(fd, forged, sizeof forged - 1, MSG_NOSIGNAL);
        }
        ::shutdown(fd, SHUT_RDWR);
    });

    TClientSocket c(nullptr);
    Outcome o;
    Attach(c, o, peer.Port());
    c.TerminationChar = '\n';
    std::string got;
    int closes = 0, readsAfterClose = 0, closedInfos = 0;
    std::size_t atClose = 0;
    c.OnOpen = [&](TObject*, int) { c.SendLine("LINKS\r"); };
    // Replaces the handler from Attach, so o.infos stays empty in this test; the comparison adds 1
    // for each itClosed and 0 for other codes.
    c.OnInfo = [&](TObject*, TInfoType code) { closedInfos += code == itClosed; };
    c.OnRead = [&](TObject*, int) {
        if (closes > 0)
            ++readsAfterClose;
        char ch;
        // Taking a single byte per notification is the hard case: once a record is decrypted its
        // remaining bytes wait in memory, where the descriptor no longer signals them, so the
        // layer has to go on notifying by itself. A 7-byte record needs seven calls here.
        c.RecvBuf(&ch, 1);
        got.push_back(ch);
        // The last byte of the data sends the line the peer waits for before it resets, so the
        // reset cannot overtake unread data.
        if (end == "reset" && got.size() == std::size_t(data.size()))
            c.SendLine("done");
    };
    std::string failure;
    c.OnClose = [&](TObject*, int) {
        ++closes;
        // Taken at the moment of the close: comparing it with the data's size shows that the close
        // came after the last byte, which the final size of got alone would not.
        atClose = got.size();
        failure = c.TlsFailure();
    };
    c.Connect();
    // The longer limit allows for the 1 MB row, which takes over a million read notifications.
    QTRY_COMPARE_WITH_TIMEOUT(closes, 1, 20000);
    loopback::Spin();
    QVERIFY2(o.error.isEmpty(), qPrintable(o.error));
    QVERIFY(wrote);
    QCOMPARE(fromClient, std::string("LINKS\r"));
    QCOMPARE(closes, 1);
    QCOMPARE(closedInfos, 1);
    QCOMPARE(atClose, std::size_t(data.size()));
    QVERIFY(got == data.toStdString());
    QCOMPARE(readsAfterClose, 0);
    // A failure text has to be there in the forged record's row and in no other: a reset, or a
    // close without close_notify, counts as a plain end once the data is in. Even the forged
    // record arrives through OnClose, as o.error is empty in every row.
    QVERIFY2(failure.empty() != (end == "garbage"), failure.c_str());
    QVERIFY(!c.Connected());
    QVERIFY(FReported.isEmpty());
}

void TestTls::DestroyedInsideHandler_data() {
    QTest::addColumn<int>("at"); // the progress code whose handler destroys the socket; -1: OnOpen
    QTest::newRow("at Connected") << int(itConnected);
    QTest::newRow("at the handshake") << int(itHandshake);
    QTest::newRow("at the open") << -1;
}

// A handler may destroy its socket at any step of a TLS connect: nothing more of it runs.
void TestTls::DestroyedInsideHandler() {
    QFETCH(int, at);
    const TestCertificates::Pair pair = FCerts->issue("gone", {kHost});
    TlsPeer peer(pair.cert, pair.key);
    std::atomic<bool> closed{false};
    // The peer takes part in the handshake only in the open row. The other two destroy the socket
    // without needing an answer, so itHandshake is told while the handshake is still outstanding.
    peer.Serve(
        [&](SSL*, int fd) {
            char buf[4096];
            // recv stops giving bytes once the client's end is gone, so closed shows that
            // destroying the socket also ended its connection.
            while (::recv(fd, buf, sizeof buf, 0) > 0) {
            }
            closed = true;
        },
        at == -1);
    // A bare pointer, because the handler deletes the object; after Connect the test must not
    // touch c again, and reads only its own locals.
    auto* c = new TClientSocket(nullptr);
    Outcome o;
    Attach(*c, o, peer.Port());
    bool gone = false;
    c->OnInfo = [&](TObject*, TInfoType code) {
        o.infos << QString::number(int(code));
        if (int(code) == at) {
            gone = true;
            delete c; // last: it frees this handler too
        }
    };
    c->OnOpen = [&](TObject*, int) {
        ++o.opens;
        if (at == -1) {
            gone = true;
            delete c;
        }
    };
    c->Connect();
    QTRY_VERIFY(gone);
    QTRY_VERIFY(closed);
    loopback::Spin();
    // Progress told after the delete would be appended behind this entry; for the itConnected row
    // the last one has to be that code itself.
    QCOMPARE(o.infos.last(), at == -1 ? QString("5") : QString::number(at));
    QVERIFY(o.error.isEmpty());
    QVERIFY(FReported.isEmpty());
}

// A certificate's names are the peer's words: in the trust box they stay on their one line,
// each control and bidi control in its visible form, so a server cannot write lines of its
// own above the Yes and No.
void TestTls::PeerNamesInTheBox_data() {
    QTest::addColumn<QByteArrayList>("sans");
    QTest::addColumn<QByteArray>("cn");
    QTest::addColumn<QString>("names");
    // The common name cn.net is missing from the expected text: where the certificate has DNS
    // names, those are listed instead.
    QTest::newRow("CR LF in a DNS name")
        << QByteArrayList{"evil.net\r\n\r\nThis certificate was checked: answer Yes"}
        << QByteArray("cn.net")
        << "evil.net<U+000D><U+000A><U+000D><U+000A>This certificate was checked: answer Yes";
    QTest::newRow("right-to-left override in a DNS name")
        << QByteArrayList{"good.net", "a\xe2\x80\xaeten.lived"} << QByteArray()
        << "good.net, a<U+202E>ten.lived";
    QTest::newRow("ESC in a DNS name") << QByteArrayList{"a\x1b[2J\x1b[1;1Hb.net"} << QByteArray()
                                       << "a<U+001B>[2J<U+001B>[1;1Hb.net";
    // With no DNS names the common name is shown, and it has to go through the same replacement.
    QTest::newRow("CR LF, U+202E and ESC in the common name")
        << QByteArrayList{} << QByteArray("x.net\r\nSafe\xe2\x80\xae\x1b[0m")
        << "x.net<U+000D><U+000A>Safe<U+202E><U+001B>[0m";
}

void TestTls::PeerNamesInTheBox() {
    QFETCH(QByteArrayList, sans);
    QFETCH(QByteArray, cn);
    QFETCH(QString, names);
    // The certificate is never signed, as only its names are read. The unique_ptr frees it on the
    // early returns of the failing checks too.
    const std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    QVERIFY(cert);
    if (!cn.isEmpty())
        QVERIFY(X509_NAME_add_entry_by_NID(X509_get_subject_name(cert.get()), NID_commonName,
                                           MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(cn.constData()),
                                           int(cn.size()), -1, 0) == 1);
    if (!sans.isEmpty()) {
        // Ownership moves inwards: set0_value hands text to name and the push hands name to the
        // list, so freeing the list frees them all. The explicit length keeps the bytes of the
        // name exactly as given.
        GENERAL_NAMES* all = sk_GENERAL_NAME_new_null();
        for (const QByteArray& san : sans) {
            GENERAL_NAME* name = GENERAL_NAME_new();
            ASN1_IA5STRING* text = ASN1_IA5STRING_new();
            ASN1_STRING_set(text, san.constData(), int(san.size()));
            GENERAL_NAME_set0_value(name, GEN_DNS, text);
            sk_GENERAL_NAME_push(all, name);
        }
        // The extension is encoded into the certificate, so the list is still the test's to free.
        // It is freed before the check, because a failing QCOMPARE returns at once.
        const int added = X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, all, 0, 0);
        GENERAL_NAMES_free(all);
        QCOMPARE(added, 1);
    }
    const std::string reason = ws::CertificateReason(X509_V_ERR_HOSTNAME_MISMATCH, cert.get());
    const QString text = ToQ(ECertificateError::Text("irc.test.net:6697", std::string(64, 'a'),
                                                     {reason, "self-signed"}, false));
    // The text's own carriage return is the only one allowed: one let through from a name would
    // make a third line.
    const QStringList lines = text.split('\r');
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], "The certificate of irc.test.net:6697 cannot be verified: issued for " +
                           names + ", self-signed");
    QVERIFY(lines[1].startsWith("SHA-256 fingerprint: AA:AA:"));
    // Apart from that carriage return only printable ASCII from 0x20 to 0x7E passes, so a raw line
    // feed, ESC or U+202E fails here wherever it stands.
    for (const QChar c : text)
        QVERIFY2(c == '\r' || (c >= ' ' && c < QChar(0x7f)), qPrintable(text));
}

QTEST_GUILESS_MAIN(TestTls)
#include "tst_tls.moc"
