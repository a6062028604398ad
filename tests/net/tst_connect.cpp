// The connect of the connecting socket against real listeners on 127.0.0.1: its progress,
// its failures, both forms (through the loop and waited for) alike, the abandoned attempt.

#include "net/socket.h"
#include "net/winsock.h"
#include "support/client_fixtures.h"

#include <QElapsedTimer>
#include <QTest>
#include <fcntl.h>
#include <memory>

using namespace corvane;
using namespace client_fixtures;
using loopback::Fd;

// Connects a TClientSocket to listeners, to ports that refuse and to peers that never answer, and
// checks what is reported and what is left behind. A test sets address and port, calls
// SetConnected(true) and compares a log of OnInfo codes, opens and errors with a text such as
// "0,1,2,open". In the synchronous form the outcome is there, or thrown, when the call returns; in
// the asynchronous form the call returns after code 1 and the event loop brings the rest. Counts
// of registrations, descriptors and kernel TCP states, taken before and after, show whether an
// attempt was fully given up.
class TestConnect : public TClientTest {
    Q_OBJECT

private slots:
    void ConnectReportsProgress_data();
    void ConnectReportsProgress();
    void ConnectFailures_data();
    void ConnectFailures();
    void ConnectedTwice();
    void DisconnectIsSilent_data();
    void DisconnectIsSilent();
    void AsynchronousMatchesSynchronous_data();
    void AsynchronousMatchesSynchronous();
    void UnansweredConnectIsAbandoned_data();
    void UnansweredConnectIsAbandoned();
    void AsynchronousDeleteInsideHandler_data();
    void AsynchronousDeleteInsideHandler();
    void SilentFamilyDoesNotHold_data();
    void SilentFamilyDoesNotHold();
};

// The rows are different spellings of the listener's port that must all reach it, so they fix how
// the port text is converted.
void TestConnect::ConnectReportsProgress_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("offset"); // added to the listener's port
    QTest::addColumn<int>("base");

    QTest::newRow("decimal") << QStringLiteral("%1") << 0 << 10;
    QTest::newRow("leading blanks") << QStringLiteral("  %1") << 0 << 10;
    QTest::newRow("plus sign") << QStringLiteral("+%1") << 0 << 10;
    // Only the low 16 bits count: for a listener on port 40000 the text is "105536", and the
    // connect must still reach 40000.
    QTest::newRow("65536 + port") << QStringLiteral("%1") << 65536 << 10;
    QTest::newRow("3 * 65536 + port") << QStringLiteral("%1") << 3 * 65536 << 10;
    // A dollar sign marks hexadecimal, so port 40000 is written "$9c40".
    QTest::newRow("hexadecimal") << QStringLiteral("$%1") << 0 << 16;
}

// Checks the full order of a successful connect: the codes 0, 1 and 2, then OnOpen with the
// socket's number.
void TestConnect::ConnectReportsProgress() {
    QFETCH(QString, format);
    QFETCH(int, offset);
    QFETCH(int, base);
    loopback::Listener listener;
    const QString text = format.arg(QString::number(listener.Port() + offset, base));

    TClientSocket c(nullptr);
    QStringList log;
    c.OnInfo = [&](TObject*, TInfoType code) { log << QStringLiteral("info:%1").arg(int(code)); };
    c.OnOpen = [&](TObject* sender, int sock) {
        QCOMPARE(sender, &c);
        log << QStringLiteral("open:%1").arg(sock);
    };
    c.Address = "127.0.0.1";
    c.Port = FromQ(text);
    c.SetConnected(true);

    QVERIFY(c.Connected());
    QVERIFY(c.Sock() >= 0);
    // The loop has not turned since the call, so the whole sequence must have been reported before
    // SetConnected returned.
    QCOMPARE(log, (QStringList{QStringLiteral("info:0"), QStringLiteral("info:1"),
                               QStringLiteral("info:2"), QStringLiteral("open:%1").arg(c.Sock())}));
    const Fd peer = listener.Accept();
    QVERIFY(peer.Valid());
    QVERIFY(FReported.isEmpty());
}

// The infos column holds the codes reported before the failure, and allocates tells whether a
// socket handle is left after it. An empty infos means that the attempt failed before the first
// notification.
void TestConnect::ConnectFailures_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port"); // %1: a port that refuses connections
    QTest::addColumn<bool>("conversion");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("infos");
    QTest::addColumn<bool>("allocates");

    const QString invalid =
        QStringLiteral("Invalid Address / port, Can't connect\rWinsock Error : No error occurd");
    QTest::newRow("empty address")
        << QString() << QStringLiteral("%1") << false << invalid << QString() << false;
    QTest::newRow("empty port") << QStringLiteral("127.0.0.1") << QString() << false << invalid
                                << QString() << false;
    QTest::newRow("both empty") << QString() << QString() << false << invalid << QString() << false;
    // Fails like an unresolved name but with the no-error wording, while a look-up that really
    // fails says "Host not found".
    QTest::newRow("0.0.0.0") << QStringLiteral("0.0.0.0") << QStringLiteral("%1") << false
                             << QStringLiteral("Could not resolve hostname\rWinsock Error : No "
                                               "error occurd")
                             << QStringLiteral("0,1") << false;
    // An empty label is refused by the resolver at once, without asking a name server.
    QTest::newRow("name that does not resolve")
        << QStringLiteral("a..b") << QStringLiteral("%1") << false
        << QStringLiteral("Could not resolve hostname\rWinsock Error : Host not found")
        << QStringLiteral("0,1") << false;
    // The one row that gets as far as a socket, so it alone expects a handle to remain.
    QTest::newRow("refused") << QStringLiteral("127.0.0.1") << QStringLiteral("%1") << false
                             << QStringLiteral("Could not Connect\rWinsock Error : Connection "
                                               "refused")
                             << QStringLiteral("0,1") << true;
    // An empty port is refused before any notification, but a malformed one only after codes 0 and
    // 1, and with another exception type.
    QTest::newRow("port no number")
        << QStringLiteral("127.0.0.1") << QStringLiteral("x") << true
        << QStringLiteral("'x' is not a valid integer value") << QStringLiteral("0,1") << false;
    QTest::newRow("port blank") << QStringLiteral("127.0.0.1") << QStringLiteral(" ") << true
                                << QStringLiteral("' ' is not a valid integer value")
                                << QStringLiteral("0,1") << false;
    // Blanks are accepted before the number but not after it; compare the "leading blanks" row of
    // the progress test.
    QTest::newRow("port with trailing space")
        << QStringLiteral("127.0.0.1") << QStringLiteral("%1 ") << true
        << QStringLiteral("'%1 ' is not a valid integer value") << QStringLiteral("0,1") << false;
}

// Each row must throw from SetConnected, leave the component unconnected and put nothing in
// FReported.
void TestConnect::ConnectFailures() {
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(bool, conversion);
    QFETCH(QString, message);
    QFETCH(QString, infos);
    QFETCH(bool, allocates);
    const loopback::RefusingPort refusing;
    const QString p = QString::number(refusing.Port());

    TClientSocket c(nullptr);
    QStringList log;
    c.OnInfo = [&](TObject*, TInfoType code) { log << QString::number(int(code)); };
    c.OnOpen = [&](TObject*, int) { log << QStringLiteral("open"); };
    c.Address = FromQ(address);
    // QString::arg warns when the text has no placeholder, so it is applied only where "%1"
    // occurs.
    c.Port = FromQ(port.contains(QLatin1String("%1")) ? port.arg(p) : port);

    QString caught;
    bool wasConversion = false;
    // The two types are caught separately to learn which one came. If nothing is thrown, caught
    // stays empty, which matches no row.
    try {
        c.SetConnected(true);
    } catch (const EConvertError& e) {
        caught = Q(e.Message());
        wasConversion = true;
    } catch (const ESocketError& e) {
        caught = Q(e.Message());
    }
    QCOMPARE(caught, message.contains(QLatin1String("%1")) ? message.arg(p) : message);
    QCOMPARE(wasConversion, conversion);
    QCOMPARE(log.join(QLatin1Char(',')), infos);
    QVERIFY(!c.Connected());
    // Connected is false in every row, yet the refused one still holds its handle, so the two must
    // be checked apart.
    QCOMPARE(c.Sock() != INVALID_SOCKET, allocates);
    // The error has gone into the message, and the stored code must be back at 0 so that it does
    // not leak into a later message.
    QCOMPARE(ws::WSAGetLastError(), 0);
    QVERIFY(FReported.isEmpty());
}

// A second connect must throw and leave the existing connection as it was: same socket, no
// progress codes, no new connection at the listener, and lines still go out.
void TestConnect::ConnectedTwice() {
    loopback::Listener listener;
    TClientSocket c(nullptr);
    const Fd peer = Open(c, listener);
    QVERIFY(peer.Valid());
    const int sock = c.Sock();
    int infos = 0;
    c.OnInfo = [&](TObject*, TInfoType) { ++infos; };

    try {
        c.SetConnected(true);
        QFAIL("connected twice");
    } catch (const ESocketError& e) {
        QCOMPARE(Q(e.Message()),
                 QStringLiteral(
                     "Can't set to Connected, Already connected\rWinsock Error : No error occurd"));
    }
    QVERIFY(c.Connected());
    QCOMPARE(c.Sock(), sock);
    QCOMPARE(infos, 0);
    QVERIFY(!listener.Pending());
    c.SendLine("still here");
    // No TerminationChar was set, so the line ends with NUL: ten characters plus one make 11. The
    // explicit length keeps that NUL in the expected string.
    QCOMPARE(loopback::ReadExactly(peer.Get(), 11), std::string("still here\0", 11));
}

void TestConnect::DisconnectIsSilent_data() {
    QTest::addColumn<TEnding>("end");
    QTest::newRow("Disconnect") << Disconnect();
    QTest::newRow("Connected := False") << SetNotConnected();
    QTest::newRow("destroyed while connected") << Destroy();
}

// Ending the connection from this side must call none of the handlers, whichever of the three ways
// is used.
void TestConnect::DisconnectIsSilent() {
    QFETCH(TEnding, end);
    loopback::Listener listener;
    auto c = std::make_unique<TClientSocket>(nullptr);
    const Fd peer = Open(*c, listener);
    QVERIFY(peer.Valid());
    // Taken while connected, so it includes this socket and has to drop by exactly one.
    const std::size_t registered = ws::RegisteredCount();
    // The port must be read now, because after the end there is no socket left to ask, and the
    // kernel's table is searched by it.
    const std::uint16_t local = loopback::LocalPort(c->Sock());
    // "01" is the kernel's code for an established connection. Finding it here proves that the
    // look-up works, so the empty list later means something.
    QCOMPARE(loopback::TcpStates(local, listener.Port()), QList<QByteArray>{"01"});
    QStringList log;
    // Assigned only after the connection is open, so the connect's own codes stay out of the log.
    c->OnInfo = [&](TObject*, TInfoType code) { log << QStringLiteral("info:%1").arg(int(code)); };
    c->OnClose = [&](TObject*, int) { log << QStringLiteral("close"); };
    c->OnRead = [&](TObject*, int) { log << QStringLiteral("read"); };

    end(c, listener.Port());
    // The destroying row leaves the pointer empty, so the component can be examined in the other
    // two rows only.
    if (c) {
        QVERIFY(!c->Connected());
        QCOMPARE(c->Sock(), INVALID_SOCKET);
        c->SetConnected(false); // not connected: nothing to do
    }
    QCOMPARE(ws::RegisteredCount(), registered - 1);
    // The close is abortive: nothing of the connection lingers on this side.
    QCOMPARE(loopback::TcpStates(local, listener.Port()), QList<QByteArray>());
    // The peer sees the connection end.
    QVERIFY(loopback::WaitFor(peer.Get(), POLLIN));
    char b;
    // The end may show as 0 or, after an abortive close, as an error; both count.
    QVERIFY(::recv(peer.Get(), &b, 1, 0) <= 0);
    loopback::Spin();
    QCOMPARE(log, QStringList());
}

// In the events column a failure is written as "error:" plus its message, so one text describes
// both the thrown and the notified form.
void TestConnect::AsynchronousMatchesSynchronous_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port"); // %L: a listener, %R: a port that refuses
    QTest::addColumn<int>("resolver"); // -1: the real one; else its answer, 0 or 127.0.0.1
    QTest::addColumn<bool>("blocking");
    QTest::addColumn<QString>("events");
    QTest::addColumn<bool>("conversion");
    QTest::addColumn<bool>("allocates");

    const QString unresolved =
        QStringLiteral("0,1,error:Could not resolve hostname\rWinsock Error : ");
    const int loopback = int(htonl(INADDR_LOOPBACK));
    QTest::newRow("dotted address") << "127.0.0.1"
                                    << "%L" << -1 << false << "0,1,2,open" << false << true;
    QTest::newRow("name the resolver finds")
        << "irc.test"
        << "%L" << loopback << false << "0,1,2,open" << false << true;
    QTest::newRow("blocking socket") << "127.0.0.1"
                                     << "%L" << -1 << true << "0,1,2,open" << false << true;
    QTest::newRow("0.0.0.0") << "0.0.0.0"
                             << "%L" << -1 << false << unresolved + "No error occurd" << false
                             << false;
    QTest::newRow("name the resolver does not find")
        << "nowhere.test"
        << "%L" << 0 << false << unresolved + "Host not found" << false << false;
    QTest::newRow("empty label, real resolver")
        << "a..b"
        << "%L" << -1 << false << unresolved + "Host not found" << false << false;
    QTest::newRow("port no number")
        << "127.0.0.1"
        << "x" << -1 << false << "0,1,error:'x' is not a valid integer value" << true << false;
    // The "%L" in the expected message is filled with the same port as the one in the port text,
    // so the two agree.
    QTest::newRow("port with trailing space")
        << "irc.test"
        << "%L " << loopback << false << "0,1,error:'%L ' is not a valid integer value" << true
        << false;
    QTest::newRow("refused") << "127.0.0.1"
                             << "%R" << -1 << false
                             << "0,1,error:Could not Connect\rWinsock Error : Connection refused"
                             << false << true;
    // Refused before code 0, so even the asynchronous form throws it straight from the call.
    QTest::newRow("empty address")
        << ""
        << "%L" << -1 << false
        << "error:Invalid Address / port, Can't connect\rWinsock Error : No error occurd" << false
        << false;
}

// Runs the row first synchronously and then asynchronously with the same expected text. Neither
// form may report more, less or in another order than the other.
void TestConnect::AsynchronousMatchesSynchronous() {
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(int, resolver);
    QFETCH(bool, blocking);
    QFETCH(QString, events);
    QFETCH(bool, conversion);
    QFETCH(bool, allocates);
    loopback::Listener listener;
    const loopback::RefusingPort refusing;
    auto fill = [&](QString t) {
        return t.replace(QLatin1String("%L"), QString::number(listener.Port()))
            .replace(QLatin1String("%R"), QString::number(refusing.Port()));
    };
    if (resolver >= 0) {
        ws::SetResolver([resolver](const std::string&) {
            if (resolver == 0)
                ws::WSASetLastError(ws::WSAHOST_NOT_FOUND);
            return std::uint32_t(resolver);
        });
    }
    const bool opens = events.endsWith(QLatin1String("open"));
    // Rows that do not begin with "0,1" fail at once, so there is no half-finished state to wait
    // for in the asynchronous form.
    const bool atOnce = !events.startsWith(QLatin1String("0,1"));

    for (const bool async : {false, true}) {
        const QString mode = async ? QStringLiteral("asynchronous: ") : QStringLiteral("sync: ");
        const std::size_t registered = ws::RegisteredCount();
        TClientSocket c(nullptr);
        c.Asynchronous = async;
        c.Blocking = blocking;
        ConnectLog log;
        log.Attach(c);
        int reads = 0;
        c.OnRead = [&](TObject*, int) {
            char ch;
            c.RecvBuf(&ch, 1);
            ++reads;
        };
        c.Address = FromQ(address);
        c.Port = FromQ(fill(port));
        try {
            c.SetConnected(true);
        } catch (const Exception& e) {
            // A thrown error is logged in the same words as the table uses, which lets the two
            // forms be compared as text.
            log.items << QStringLiteral("error:") + Q(e.Message());
            log.conversion = dynamic_cast<const EConvertError*>(&e) != nullptr;
        }
        // Between the call and the end of the attempt the log must stand at "0,1"; a failure known
        // at once skips this stage.
        if (async && !atOnce) {
            // Connect returned after itResolving; the rest comes through the loop.
            QCOMPARE(mode + log.Text(), mode + QStringLiteral("0,1"));
            QVERIFY(c.Connecting());
            QTRY_VERIFY(!c.Connecting());
        }
        // The mode in front of both texts does not affect the result but tells in a failure
        // message which form went wrong.
        QCOMPARE(mode + log.Text(), mode + fill(events));
        QCOMPARE(log.conversion, conversion);
        QCOMPARE(c.Connected(), opens);
        QCOMPARE(c.Sock() != INVALID_SOCKET, allocates);
        QCOMPARE(ws::WSAGetLastError(), 0);
        Fd peer;
        if (opens) {
            peer = listener.Accept();
            QVERIFY(peer.Valid());
            // The socket must end up in the mode that Blocking asks for, however the connect was
            // made, so the asynchronous form may not leave a blocking socket non-blocking.
            QCOMPARE(::fcntl(c.Sock(), F_GETFL) & O_NONBLOCK, blocking ? 0 : O_NONBLOCK);
            // A blocking socket gets no notifications and so adds no registration.
            QCOMPARE(ws::RegisteredCount(), registered + (blocking ? 0 : 1));
            if (!blocking) {
                // One byte from the peer proves that read notifications work after either form of
                // connect.
                QCOMPARE(::send(peer.Get(), "x", 1, MSG_NOSIGNAL), 1);
                QTRY_COMPARE(reads, 1);
            }
        }
        if (blocking) // the connect's own watch is gone, and nothing else watches it
            QVERIFY(!loopback::Watched(c.Sock(), QSocketNotifier::Write));
        loopback::Spin();
        QCOMPARE(mode + log.Text(), mode + fill(events)); // nothing comes later
    }
    QVERIFY(FReported.isEmpty());
}

void TestConnect::UnansweredConnectIsAbandoned_data() {
    QTest::addColumn<TEnding>("end");
    QTest::addColumn<bool>("reconnects");
    QTest::newRow("Disconnect") << Disconnect() << false;
    QTest::newRow("destroyed") << Destroy() << false;
    QTest::newRow("Connect to a listener that answers") << ConnectAgain(true) << true;
}

// Gives up a connect that is still waiting for an answer, by disconnecting, destroying or
// connecting elsewhere. The old attempt must vanish from the kernel at once and report nothing
// more.
void TestConnect::UnansweredConnectIsAbandoned() {
    QFETCH(TEnding, end);
    QFETCH(bool, reconnects);
    const SynDropper dropper;
    // Without dropped SYNs the connect would succeed or fail by itself, and there would be nothing
    // to abandon.
    if (!dropper.Full())
        QSKIP("the kernel here does not drop the SYNs of a full accept queue");
    loopback::Listener listener;
    // Counted after the dropper and the listener exist, so any difference at the end comes from
    // the component.
    const int descriptors = loopback::OpenDescriptors();
    const std::size_t registered = ws::RegisteredCount();

    ConnectLog log;
    auto c = StartAsync(log, "127.0.0.1", dropper.Port());
    // The socket appears only once the loop has carried the attempt past the look-up, and its
    // local port is needed next.
    QTRY_VERIFY(c->Sock() != INVALID_SOCKET); // the connect has begun
    const std::uint16_t local = loopback::LocalPort(c->Sock());
    QCOMPARE(loopback::TcpStates(local, dropper.Port()), QList<QByteArray>{"02"}); // SYN_SENT
    QVERIFY(LoopTurns());
    // After 200 ms the attempt must still be open with nothing new reported, so it really is the
    // ending below that stops it.
    QTest::qWait(200);
    QVERIFY(c->Connecting());
    QCOMPARE(log.Text(), QStringLiteral("0,1"));

    QString expected = QStringLiteral("0,1");
    Fd peer;
    // The ending may empty the pointer, so c is tested before use further down. The port matters
    // to the row that connects again.
    end(c, listener.Port());
    if (reconnects) {
        // The abandoned socket does not wait for the new look-up to end.
        QCOMPARE(loopback::TcpStates(local, dropper.Port()), QList<QByteArray>());
        QTRY_VERIFY(c->Connected());
        peer = listener.Accept();
        QVERIFY(peer.Valid());
        // The log goes on after the abandoned attempt: its "0,1" stays without an outcome, and the
        // new attempt adds a full sequence.
        expected += QStringLiteral(",0,1,2,open");
    }
    // The connecting socket is gone at once.
    QCOMPARE(loopback::TcpStates(local, dropper.Port()), QList<QByteArray>());
    // Gives a late event of the abandoned attempt time to show up before the log is compared.
    QTest::qWait(100);
    QCOMPARE(log.Text(), expected);
    // After a reconnect the new connection and its peer rightly hold descriptors, so the counts
    // are compared only in the other rows.
    if (!reconnects) {
        if (c) {
            QVERIFY(!c->Connecting());
            QCOMPARE(c->Sock(), INVALID_SOCKET);
        }
        QCOMPARE(loopback::OpenDescriptors(), descriptors);
        QCOMPARE(ws::RegisteredCount(), registered);
    }
    QVERIFY(FReported.isEmpty());
}

// The calls column lists the handlers up to the one that deletes. In the "OnOpen" row "info" comes
// first, because that handler ran without deleting.
void TestConnect::AsynchronousDeleteInsideHandler_data() {
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("calls"); // the handlers that ran
    QTest::newRow("OnError") << "error" << true << "error";
    QTest::newRow("OnInfo(itConnected)") << "info" << false << "info";
    QTest::newRow("OnOpen") << "open" << false << "info,open";
}

// Once a handler has destroyed the component, no other may be called, and neither a registration
// nor a descriptor may remain.
void TestConnect::AsynchronousDeleteInsideHandler() {
    QFETCH(QString, where);
    QFETCH(bool, refused);
    QFETCH(QString, calls);
    loopback::Listener listener;
    const loopback::RefusingPort refusing;
    const std::size_t registered = ws::RegisteredCount();
    const int descriptors = loopback::OpenDescriptors();

    struct State {
        TClientSocket* c = nullptr;
        QString where;
        QStringList log;
        // Logs before it decides, so a handler that ran wrongly after the deletion would be seen
        // too.
        void Kill(const QString& at) {
            log << at;
            if (at == where) {
                delete c;
                c = nullptr;
            }
        }
    } st;
    st.where = where;
    st.c = new TClientSocket(nullptr);
    st.c->Asynchronous = true;
    State* s = &st;
    // Each handler calls Kill last: it is destroyed with the component.
    st.c->OnInfo = [s](TObject*, TInfoType code) {
        if (code == itConnected)
            s->Kill(QStringLiteral("info"));
    };
    st.c->OnOpen = [s](TObject*, int) { s->Kill(QStringLiteral("open")); };
    st.c->OnError = [s](TObject*, const Exception&) { s->Kill(QStringLiteral("error")); };
    // No row expects "write", so a write notification that still came after the deletion would
    // spoil the log.
    st.c->OnWrite = [s](TObject*, int) { s->Kill(QStringLiteral("write")); };
    st.c->Address = "127.0.0.1";
    st.c->Port = std::to_string(refused ? refusing.Port() : listener.Port());
    // The handlers that delete run later from the loop, so st.c still exists while this call is
    // under way.
    st.c->SetConnected(true);

    QTRY_VERIFY(!st.c);
    loopback::Spin();
    QCOMPARE(st.log.join(QLatin1Char(',')), calls);
    QCOMPARE(ws::RegisteredCount(), registered);
    // In the refused row there never was a connection to accept.
    if (!refused) {
        // The component closed its connection as it went.
        const Fd peer = listener.Accept();
        QVERIFY(peer.Valid());
        QVERIFY(loopback::WaitFor(peer.Get(), POLLIN));
        char b;
        QVERIFY(::recv(peer.Get(), &b, 1, 0) <= 0);
    }
    // The accepted peer closed with its block above, so the count has to be back at its first
    // value.
    QCOMPARE(loopback::OpenDescriptors(), descriptors);
    QVERIFY(FReported.isEmpty());
}

// Both address orders are combined with either family being silent, so the live address comes
// first in some rows and last in others. The form that is waited for has to do as well as the
// asynchronous one.
void TestConnect::SilentFamilyDoesNotHold_data() {
    QTest::addColumn<QList<int>>("answers"); // the resolver's, in its order
    QTest::addColumn<int>("silent");         // the family whose SYNs are dropped
    QTest::addColumn<bool>("asynchronous");

    const QList<int> v6First{AF_INET6, AF_INET};
    const QList<int> v4First{AF_INET, AF_INET6};
    for (const bool async : {true, false}) {
        const char* form = async ? "" : ", waited for";
        QTest::addRow("::1 then 127.0.0.1, ::1 silent%s", form) << v6First << AF_INET6 << async;
        QTest::addRow("::1 then 127.0.0.1, 127.0.0.1 silent%s", form)
            << v6First << AF_INET << async;
        QTest::addRow("127.0.0.1 then ::1, ::1 silent%s", form) << v4First << AF_INET6 << async;
        QTest::addRow("127.0.0.1 then ::1, 127.0.0.1 silent%s", form)
            << v4First << AF_INET << async;
        // Two silent addresses come first here, so waiting for them one after the other would
        // exceed the time limit.
        QTest::addRow("::1 twice then 127.0.0.1, ::1 silent%s", form)
            << QList<int>{AF_INET6, AF_INET6, AF_INET} << AF_INET6 << async;
    }
}

// A name with an address in each family, one of them dropping every packet: the other is
// tried while the silent one still waits, the first to connect is taken, the rest closed.
void TestConnect::SilentFamilyDoesNotHold() {
    QFETCH(QList<int>, answers);
    QFETCH(int, silent);
    QFETCH(bool, asynchronous);
    TwoFamilies net(silent);
    // Missing names what the machine lacks for this set-up; the test is then skipped, not failed.
    if (!net.Missing().isEmpty())
        QSKIP(qPrintable(net.Missing()));
    // Returns the addresses in the row's order, repeats included, so the component sees exactly
    // the list under test.
    ws::SetResolver(ws::TResolverAll([answers](const std::string&) {
        std::vector<ws::TAddress> all;
        for (const int family : answers)
            all.push_back(LoopbackAddress(family));
        return all;
    }));
    {
        // The layer's own descriptors, made at its first connection, are not counted.
        loopback::Listener listener;
        TClientSocket warm(nullptr);
        const Fd peer = Open(warm, listener);
    }
    loopback::Spin();
    const int descriptors = loopback::OpenDescriptors();
    const std::size_t registered = ws::RegisteredCount();

    {
        // The inner block ends the component and the accepted peer before the last descriptor
        // count is taken.
        TClientSocket c(nullptr);
        c.Asynchronous = asynchronous;
        ConnectLog log;
        log.Attach(c);
        c.Address = "irc.test";
        // The component has a single Port, so one number has to serve the addresses of both
        // families.
        c.Port = std::to_string(net.Port());
        QElapsedTimer clock;
        clock.start();
        c.SetConnected(true);
        // Far below what the kernel waits for a SYN that is dropped (a second, then more).
        QTRY_VERIFY_WITH_TIMEOUT(c.Connected(), 1000);
        // The clock started before SetConnected, so it also covers the form that connects inside
        // that call; the limit of the wait above could not measure that.
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(log.Text(), QStringLiteral("0,1,2,open"));
        const Fd peer = net.Accept();
        QVERIFY(peer.Valid());
        // Large enough for an address of either family. The family of the local end tells which
        // attempt won.
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        QCOMPARE(::getsockname(c.Sock(), reinterpret_cast<sockaddr*>(&local), &len), 0);
        QCOMPARE(int(local.ss_family), net.LiveFamily());
        // The connection and its peer; no connect to the silent family is left.
        QCOMPARE(loopback::OpenDescriptors(), descriptors + 2);
        // One more than before: the attempts that lost may not stay registered.
        QCOMPARE(ws::RegisteredCount(), registered + 1);
        // The attempt given up in favour of the winner must leave no error code behind.
        QCOMPARE(ws::WSAGetLastError(), 0);
        loopback::Spin();
        QCOMPARE(log.Text(), QStringLiteral("0,1,2,open")); // nothing comes later
    }
    QCOMPARE(loopback::OpenDescriptors(), descriptors);
    QVERIFY(FReported.isEmpty());
}

QTEST_GUILESS_MAIN(TestConnect)
#include "tst_connect.moc"
