// End to end over TLS and IPv6: the real main window watching a local ngircd network whose
// hub takes TLS on a port of its own, with certificates made under a test CA, or a network
// that listens on ::1 alone.

#include "core/uWatch.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "net/tls.h"
#include "net/winsock.h"
#include "platform/registry.h"
#include "settings/settings_store.h"
#include "support/main_window.h"
#include "support/ngircd_network.h"
#include "support/test_certs.h"
#include "window/forms/forms.h"
#include "window/uMain.h"

#include <QPushButton>
#include <QtTest>
#include <arpa/inet.h>
#include <cstring>
#include <memory>

using namespace corvane;

namespace {

// Makes the resolver's answer for an IPv6 literal such as "::1". inet_pton looks up no names, so
// text has to be a numeric address. The empty braces leave port, flow information and scope at
// zero.
ws::TAddress Address6(const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &a.sin6_addr);
    ws::TAddress t;
    std::memcpy(&t.Addr, &a, sizeof a);
    // Len has to match the sockaddr_in6 just copied, since Addr alone does not say which kind of
    // address it holds.
    t.Len = sizeof a;
    return t;
}

} // namespace

// Each test starts a network of its own, opens the window on it and clicks Start; the handlers set
// in openWindow record errors, questions and status texts for the test to compare. The temporary
// home, the certificates and the resolver are set up once in initTestCase and shared by the tests.
class tst_EndToEndTls : public QObject {
    Q_OBJECT

    static QStringList lines(const QString& start) { return testing::LinesStarting(start); }
    static bool baselineHas(const QString& name) { return testing::BaselineHas(name); }
    // Waits use this before a leaf is stopped: a leaf not yet in the baseline could not be missed
    // by the next comparison, so no split would be listed.
    static bool baselineComplete() {
        return baselineHas(NgircdNetwork::Hub) && baselineHas(NgircdNetwork::Leaf1) &&
               baselineHas(NgircdNetwork::Leaf2);
    }
    // The connection settings are globals and are filled in before the window exists. The records
    // are emptied so that a test counts from zero, but m_answer is left as it was: a test that
    // expects a question sets it before its click.
    void openWindow(const QString& server, quint16 port, bool tls) {
        Server = FromQ(server);
        Port = port;
        Tls = tls;
        UserName = RealName = NickName = "Pelmor";
        m_errors.clear();
        m_questions.clear();
        m_status.clear();
        SetExceptionReporter([this](const AnsiString& m) { m_errors << ToQ(m); });
        // m_answer is read when the question comes, so a test can change its reply between two
        // clicks without setting a new handler.
        SetQuestionHandler([this](const AnsiString& text) {
            m_questions << ToQ(text);
            return m_answer;
        });
        Main = new TMain();
        // Port 0 lets the system pick a free port; listening on the usual ident port 113 would
        // need extra rights.
        Main->Identd1->SetPort(0);
        Main->StatusBar1->OnChange = [this](const AnsiString& t) { m_status << ToQ(t); };
        Main->show();
    }
    // The window goes first, so whatever it reports while closing still reaches the handlers. They
    // capture the test object and are taken out afterwards.
    static void closeWindow() {
        delete Main;
        Main = nullptr;
        SetExceptionReporter({});
        SetQuestionHandler({});
    }
    static void click() { QTest::mouseClick(Main->Button1, Qt::LeftButton); }

private slots:
    void initTestCase() {
        if (!NgircdNetwork::isInstalled())
            QSKIP("ngircd is not installed (scripts/test installs it)");
        QVERIFY(m_home.isValid());
        // Set before the first window is made, so that settings and trusted certificates kept
        // under the XDG folders land in the temporary home and not in the user's own.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path()));
        SocketStartup();
        SetApplicationTitle("xCorvane 1.0a");
        m_certs = std::make_unique<TestCertificates>();
        QVERIFY2(m_certs->isValid(), qPrintable(m_certs->error()));
        // Certificates from issue() verify against this CA; those from selfSigned() do not, which
        // is what brings up the question.
        ws::SetTlsCaFile(m_certs->caFile().toStdString());
        // The hub's name stands for 127.0.0.1 alone, whatever the host's files say.
        ws::SetResolver([](const std::string& name) -> std::uint32_t {
            // The address is in network byte order, hence htonl. Any other name gets 0.
            return name == "hub.test.net" ? htonl(INADDR_LOOPBACK) : 0;
        });
    }
    void cleanupTestCase() {
        ws::SetResolver(nullptr);
        ws::SetTlsCaFile({});
    }

    // A verified certificate: no question, and the split of a leaf is found over TLS.
    void splitOverTls() {
        // The certificate has to carry the very name the window connects to, or verification would
        // fail and a question would be asked.
        const TestCertificates::Pair cert = m_certs->issue("hub", {"hub.test.net"});
        QVERIFY2(cert.valid(), qPrintable(m_certs->error()));
        NgircdNetwork net;
        net.setTls(cert.cert, cert.key);
        QVERIFY2(net.start(), qPrintable(net.lastError()));
        openWindow("hub.test.net", net.tlsPort(), true);
        click();
        QTRY_VERIFY_WITH_TIMEOUT(baselineComplete(), 20000);
        const qsizetype connected = m_status.indexOf("Connected");
        QVERIFY(connected >= 0);
        // value() gives an empty string past the end of the list, so a missing status fails the
        // comparison instead of stopping the program as at() would.
        QCOMPARE(m_status.value(connected + 1), QString("TLS handshake..."));
        QCOMPARE(m_status.value(connected + 2), QString("Login in..."));

        QVERIFY2(net.stopServer(NgircdNetwork::Leaf2), qPrintable(net.lastError()));
        // The whole list is compared, so a second line, such as one for leaf1, would fail the test
        // too.
        QTRY_COMPARE_WITH_TIMEOUT(lines("Split found"), QStringList{"Split found : leaf2.test.net"},
                                  15000);
        QCOMPARE(m_questions, QStringList());
        QCOMPARE(m_errors, QStringList());
        click();
        closeWindow();
        QVERIFY(net.stop());
    }

    // A self-signed certificate is asked about once: trusted, it is kept for the server and
    // port, and the next Start connects without a question; a certificate other than the one
    // kept asks again, saying so.
    void selfSignedIsAskedOnce() {
        const TestCertificates::Pair cert = m_certs->selfSigned("self", {"hub.test.net"});
        QVERIFY2(cert.valid(), qPrintable(m_certs->error()));
        // The fingerprint has two forms here: this one is what the settings keep, and
        // ShownFingerprint turns it into the one the question displays.
        const QString fingerprint = m_certs->fingerprint(cert.cert);
        NgircdNetwork net;
        net.setTls(cert.cert, cert.key);
        QVERIFY2(net.start(), qPrintable(net.lastError()));
        const QString key = "hub.test.net:" + QString::number(net.tlsPort());
        const QString shown =
            QString::fromStdString(ws::ShownFingerprint(fingerprint.toStdString()));
        openWindow("hub.test.net", net.tlsPort(), true);

        // Set before the click, because the question comes up while the connection is being made.
        m_answer = true;
        click();
        QTRY_COMPARE_WITH_TIMEOUT(m_questions.size(), 1, 15000);
        QCOMPARE(m_questions[0], "The certificate of " + key + " cannot be verified: self-signed" +
                                     "\rSHA-256 fingerprint: " + shown + "\r\rTrust this " +
                                     "certificate for " + key + "?");
        QCOMPARE(ToQ(TrustedCertificate(FromQ(key))), fingerprint);
        // Trusting starts the watch again at once.
        QTRY_VERIFY_WITH_TIMEOUT(baselineComplete(), 20000);
        QCOMPARE(Main->Button1->text(), QString("&Stop"));
        click();

        // Without this the baseline of the first run would satisfy the next wait at once, before
        // the new connection had shown anything.
        Main->Watch()->ForgetPrevious();
        click();
        QTRY_VERIFY_WITH_TIMEOUT(baselineComplete(), 20000);
        QCOMPARE(m_questions.size(), 1);
        click();

        // Another certificate than the one kept: as if the server's had been replaced.
        const QString other(64, QLatin1Char('0'));
        // The server keeps its certificate; it is the stored fingerprint that is overwritten, by
        // 64 digits that do not match. To the program this looks the same as a changed
        // certificate.
        TrustCertificate(FromQ(key), FromQ(other));
        Main->Watch()->ForgetPrevious();
        m_answer = false;
        click();
        // Two, because the question from the first Start is still in the list: it is the same
        // window and nothing has cleared the record.
        QTRY_COMPARE_WITH_TIMEOUT(m_questions.size(), 2, 15000);
        QVERIFY2(m_questions[1].startsWith("The certificate of " + key +
                                           " has changed since it was trusted: self-signed\r"),
                 qPrintable(m_questions[1]));
        QCOMPARE(Main->Button1->text(), QString("&Start"));
        // The list says what No did, and the state field agrees.
        QCOMPARE(lines("Certificate of"),
                 QStringList{"Certificate of " + key + " not trusted: not watching"});
        QCOMPARE(Main->StatusBar1->StateText(), AnsiString("Not watching"));
        // No is no change.
        QCOMPARE(ToQ(TrustedCertificate(FromQ(key))), other);
        // The baseline was forgotten before this Start, and a refused connection brings no listing
        // to make a new one.
        QVERIFY(!Main->Previous());
        QCOMPARE(m_errors, QStringList());
        closeWindow();
        QVERIFY(net.stop());
    }

    // Use TLS that does not fit the port: said once, with what to change, and never retried.
    void tlsSettingThatDoesNotFit_data() {
        // useTls is the window's setting and tlsPort picks which of the hub's two ports it is
        // pointed at; each row makes the two disagree.
        QTest::addColumn<bool>("useTls");
        QTest::addColumn<bool>("tlsPort");
        QTest::addColumn<QString>("said");
        QTest::newRow("off, to the TLS port")
            << false << true << "The server answered with TLS: turn on Use TLS";
        QTest::newRow("on, to the plain port")
            << true << false
            << "The server answered without TLS: turn off Use TLS, or use its TLS port";
    }
    void tlsSettingThatDoesNotFit() {
        QFETCH(bool, useTls);
        QFETCH(bool, tlsPort);
        QFETCH(QString, said);
        // Issued by the test CA for the right name, so the certificate gives no reason to fail and
        // only the mismatch is left.
        const TestCertificates::Pair cert = m_certs->issue("hub2", {"hub.test.net"});
        NgircdNetwork net;
        net.setTls(cert.cert, cert.key);
        QVERIFY2(net.start(), qPrintable(net.lastError()));
        openWindow("hub.test.net", tlsPort ? net.tlsPort() : net.hubPort(), useTls);
        click();
        // The reported error is the sentence of the list with a full stop added, hence said + "."
        // here and said alone below.
        QTRY_COMPARE_WITH_TIMEOUT(m_errors, QStringList{said + "."}, 15000);
        QCOMPARE(lines("The server answered"), QStringList{said});
        QCOMPARE(Main->Button1->text(), QString("&Start"));
        QCOMPARE(Main->StatusBar1->StateText(), AnsiString("Not watching"));
        // Nothing is tried again.
        QTest::qWait(2500);
        // The wait above outlasts the 2 s that the first reconnection is announced with, so a
        // retry would have shown up by now.
        QCOMPARE(m_status.filter("reconnecting").size(), 0);
        QCOMPARE(lines("The server answered").size(), 1);
        QCOMPARE(m_errors.size(), 1);
        closeWindow();
        QVERIFY(net.stop());
    }

    void overIpv6_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("unreachableFirst");
        QTest::newRow("the address ::1") << "::1" << false;
        QTest::newRow("a name of ::1 alone") << "v6.test.net" << false;
        QTest::newRow("127.0.0.1 refused first, then ::1") << "both.test.net" << true;
    }
    // A network that listens on ::1 alone.
    void overIpv6() {
        QFETCH(QString, server);
        QFETCH(bool, unreachableFirst);
        // Takes the place of the resolver from initTestCase and returns a list of addresses
        // instead of a single one. The literal "::1" would get an empty list here, so its row
        // passes only if an address is used without asking the resolver.
        ws::SetResolver([unreachableFirst](const std::string& name) {
            std::vector<ws::TAddress> out;
            if (name == "v6.test.net" || name == "both.test.net") {
                if (unreachableFirst)
                    out.push_back(ws::AddressV4(htonl(INADDR_LOOPBACK)));
                out.push_back(Address6("::1"));
            }
            return out;
        });
        NgircdNetwork net;
        net.setListenAddress("::1");
        QVERIFY2(net.start(), qPrintable(net.lastError()));
        openWindow(server, net.hubPort(), false);
        click();
        QTRY_VERIFY_WITH_TIMEOUT(baselineComplete(), 20000);
        QVERIFY2(net.stopServer(NgircdNetwork::Leaf1), qPrintable(net.lastError()));
        QTRY_COMPARE_WITH_TIMEOUT(lines("Split found"), QStringList{"Split found : leaf1.test.net"},
                                  15000);
        QCOMPARE(m_errors, QStringList());
        click();
        closeWindow();
        QVERIFY(net.stop());
        // The resolver is shared by the whole program, so the one from initTestCase is put back.
        ws::SetResolver([](const std::string& name) -> std::uint32_t {
            return name == "hub.test.net" ? htonl(INADDR_LOOPBACK) : 0;
        });
    }

private:
    QTemporaryDir m_home;
    // Made in initTestCase after the check for ngircd, so a skipped run makes no certificates.
    std::unique_ptr<TestCertificates> m_certs;
    QStringList m_errors;
    QStringList m_questions;
    QStringList m_status;
    // The reply to every question, true for Yes; it keeps its value from one test to the next.
    bool m_answer = false;
};

QTEST_MAIN(tst_EndToEndTls)
#include "tst_e2e_tls.moc"
