// The connected socket against real peers on 127.0.0.1: the bytes on the wire, the receive,
// and the notification contract its users rely on (one byte per read notification, one close
// after the last byte, no re-entry).

#include "net/socket.h"
#include "net/winsock.h"
#include "support/client_fixtures.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <thread>

using namespace corvane;
using namespace client_fixtures;
using loopback::Fd;

// Connects a TClientSocket to a peer descriptor in the same process and checks the bytes sent,
// what a receive returns or throws, and when the handlers run. The usual path is to set up the
// component, open it, act from the peer's side and let the event loop turn until a counter or a
// collected string reaches its expected value. Handlers are lambdas over locals of the test, so
// what they record is checked afterwards in the test body. An exception that leaves a handler ends
// up in FReported, whereas one from a direct call is caught on the spot. Several tests turn the
// loop once more before the last checks, to let an unwanted extra notification show itself.
class TestClient : public TClientTest {
    Q_OBJECT

private slots:
    // Qt Test uses a slot named X_data as the table of slot X, so the two names have to change
    // together.
    void SendLineIsByteExact_data();
    void SendLineIsByteExact();
    void RecvBufOverSplitArrival();
    void RecvBufReportsReading_data();
    void RecvBufReportsReading();
    void RecvBufOnClosedPeer_data();
    void RecvBufOnClosedPeer();
    void OneByteReaderAndClose_data();
    void OneByteReaderAndClose();
    void ExceptionInOnReadIsReported();
    void NoNotificationWhileOneIsHandled();
    void DeleteInsideHandler_data();
    void DeleteInsideHandler();
    void WriteNotificationOnce();
    void PartialSendsKeepLinesWhole();
    void HeldBytesFollowTheReader_data();
    void HeldBytesFollowTheReader();
};

// The terminator is an int column and is narrowed to char in the test, so 0xFF works whether char
// is signed or not.
void TestClient::SendLineIsByteExact_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("terminator");
    QTest::addColumn<bool>("blocking");

    QTest::newRow("4 chars + LF") << QByteArray("NICK") << 10 << false;
    QTest::newRow("4 chars + NUL") << QByteArray("NICK") << 0 << false;
    QTest::newRow("CR LF line") << QByteArray("LINKS\r") << 10 << false;
    QTest::newRow("300 chars") << QByteArray(300, 'x') << 10 << false;
    // An empty text still owes its terminator: the peer must get "\nend\n", five bytes.
    QTest::newRow("empty text") << QByteArray() << 10 << false;
    // The explicit length keeps the inner NUL; without it the array would end after "a".
    QTest::newRow("NUL inside") << QByteArray("a\0b", 3) << 10 << false;
    QTest::newRow("high bytes") << QByteArray("\xe4\xff") << 0xFF << false;
    QTest::newRow("blocking, 4 chars + LF") << QByteArray("NICK") << 10 << true;
    QTest::newRow("blocking, 300 chars") << QByteArray(300, 'y') << 0 << true;
}

// Reads exactly the expected bytes from the peer's end and then checks that none is left over.
void TestClient::SendLineIsByteExact() {
    QFETCH(QByteArray, text);
    QFETCH(int, terminator);
    QFETCH(bool, blocking);
    TClientSocket c(nullptr);
    c.Blocking = blocking;
    c.TerminationChar = char(terminator);
    const Fd peer = Open(c);
    QVERIFY(peer.Valid());

    c.SendLine(text.toStdString());
    // The second line exposes a stray or missing byte after the first. For "NICK" with LF the peer
    // must read "NICK\nend\n", nine bytes.
    c.SendLine("end");
    const std::string expected = text.toStdString() + char(terminator) + "end" + char(terminator);
    QCOMPARE(loopback::ReadExactly(peer.Get(), expected.size()), expected);
    // A poll that does not wait: any byte beyond the expected ones would make the peer readable
    // here.
    QVERIFY(!loopback::WaitFor(peer.Get(), POLLIN, 0));
}

// A blocking receive of four bytes has to go on after a first piece of one byte, and report the
// total once.
void TestClient::RecvBufOverSplitArrival() {
    TClientSocket c(nullptr);
    c.Blocking = true;
    const Fd peer = Open(c);
    QVERIFY(peer.Valid());
    const int fd = c.Sock();
    // The receive blocks the test thread, so without a limit a byte that never comes would hang
    // the whole run.
    SetReceiveTimeout(fd);
    std::vector<int> reading;
    c.Reading = [&](std::int32_t n) { reading.push_back(n); };

    // One byte, then, once the receive has taken it, three more.
    QCOMPARE(::send(peer.Get(), "a", 1, MSG_NOSIGNAL), 1);
    // The first byte has to be in the kernel before the thread starts. Otherwise the thread would
    // find nothing unread and send "bcd" at once, and the arrival would not be split.
    QTRY_COMPARE(loopback::KernelUnread(fd), 1);
    std::thread sender([&] {
        // The deadline ends the busy wait even if the receive never takes the first byte, so the
        // join below returns.
        const QDeadlineTimer deadline(loopback::kTimeoutMs);
        while (loopback::KernelUnread(fd) > 0 && !deadline.hasExpired())
            std::this_thread::yield();
        ::send(peer.Get(), "bcd", 3, MSG_NOSIGNAL);
    });
    char buf[8];
    // The buffer is twice the requested size and filled with '#', so a write past the fourth byte
    // shows in the comparison.
    std::fill(std::begin(buf), std::end(buf), '#');
    std::int32_t got = -1;
    QString error;
    // The exception is kept as text instead of leaving the function: destroying a thread that is
    // still joinable ends the process. For the same reason the checks wait until after the join.
    try {
        got = c.RecvBuf(buf, 4);
    } catch (const Exception& e) {
        error = Q(e.Message());
    }
    sender.join();
    QCOMPARE(error, QString());
    QCOMPARE(got, 4);
    QCOMPARE(QByteArray(buf, 8), QByteArray("abcd####"));
    // One report of 4, not one of 1 and one of 3.
    QCOMPARE(reading, std::vector<int>{4});
}

void TestClient::RecvBufReportsReading_data() {
    QTest::addColumn<int>("count");
    QTest::newRow("1") << 1;
    QTest::newRow("2") << 2;
    QTest::newRow("5") << 5;
}

// Asks for part or all of five waiting bytes. With count 2 the first receive gives "he" and
// reports 2, and the second takes the remaining 3 with no handler assigned.
void TestClient::RecvBufReportsReading() {
    QFETCH(int, count);
    TClientSocket c(nullptr);
    c.Blocking = true;
    const Fd peer = Open(c);
    QVERIFY(peer.Valid());
    SetReceiveTimeout(c.Sock());
    std::vector<int> reading;
    c.Reading = [&](std::int32_t n) { reading.push_back(n); };

    QCOMPARE(::send(peer.Get(), "hello", 5, 0), 5);
    char buf[5] = {};
    QCOMPARE(c.RecvBuf(buf, count), count);
    QCOMPARE(QByteArray(buf, count), QByteArray("hello").left(count));
    QCOMPARE(reading, std::vector<int>{count});

    c.Reading = nullptr;
    if (count < 5)
        QCOMPARE(c.RecvBuf(buf, 5 - count), 5 - count); // unassigned: just not called
}

void TestClient::RecvBufOnClosedPeer_data() {
    QTest::addColumn<bool>("blocking");
    QTest::newRow("blocking") << true;
    QTest::newRow("non-blocking, after FD_CLOSE") << false;
}

// A receive on an ended connection must throw and must not call Reading. The rows differ in
// whether a close notification comes first.
void TestClient::RecvBufOnClosedPeer() {
    QFETCH(bool, blocking);
    TClientSocket c(nullptr);
    c.Blocking = blocking;
    Fd peer = Open(c);
    QVERIFY(peer.Valid());
    SetReceiveTimeout(c.Sock());
    int closes = 0;
    c.OnClose = [&](TObject*, int) { ++closes; };
    int reading = 0;
    c.Reading = [&](std::int32_t) { ++reading; };

    peer.Reset();
    // Waiting for the notification makes the receive below run on a socket that has already
    // reported its close.
    if (!blocking)
        QTRY_COMPARE(closes, 1);
    char b;
    try {
        c.RecvBuf(&b, 1);
        // QFAIL records the failure and returns; it does not throw here, so the catch below cannot
        // swallow it.
        QFAIL("received from a closed connection");
    } catch (const ESocketError& e) {
        // An orderly end by the peer is no socket error, hence the no-error wording in the second
        // half.
        QCOMPARE(Q(e.Message()),
                 QStringLiteral("Error in Recieve\rWinsock Error : No error occurd"));
    }
    QCOMPARE(reading, 0);
    // The failed receive does not bring the close again.
    loopback::Spin();
    // The blocking socket gets no close notification at all, the other one keeps the single one it
    // had.
    QCOMPARE(closes, blocking ? 0 : 1);
}

void TestClient::OneByteReaderAndClose_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("reset");
    QTest::addColumn<bool>("recvInClose"); // OnClose tries one more receive

    QTest::newRow("200 KB, close") << 200 * 1024 << false << false;
    QTest::newRow("1 byte, close") << 1 << false << false;
    QTest::newRow("nothing, close") << 0 << false << false;
    QTest::newRow("200 KB read, then reset") << 200 * 1024 << true << false;
    QTest::newRow("nothing, reset") << 0 << true << false;
    QTest::newRow("1 byte, close, receive in OnClose") << 1 << false << true;
    QTest::newRow("1 byte, reset, receive in OnClose") << 1 << true << true;
}

// OnRead takes one byte per call, so the 200 KB rows need 204800 notifications before the close
// may come.
void TestClient::OneByteReaderAndClose() {
    QFETCH(int, size);
    QFETCH(bool, reset);
    QFETCH(bool, recvInClose);
    TClientSocket c(nullptr);
    Fd peer = Open(c);
    QVERIFY(peer.Valid());
    const int sock = c.Sock();

    std::string got;
    int ones = 0, closes = 0, closedInfos = 0, readsAfterClose = 0;
    std::size_t atClose = 0;
    bool connectedAtClose = true;
    c.OnRead = [&](TObject*, int s) {
        // A failing check inside a lambda returns from the lambda only; the test is marked as
        // failed but goes on.
        QCOMPARE(s, sock);
        if (closes > 0)
            ++readsAfterClose;
        char ch;
        c.RecvBuf(&ch, 1);
        got.push_back(ch);
    };
    // Counts just the reports of exactly one byte, so the total equals size only if no receive
    // reported another amount.
    c.Reading = [&](std::int32_t n) { ones += n == 1; };
    c.OnInfo = [&](TObject*, TInfoType code) { closedInfos += code == itClosed; };
    c.OnClose = [&](TObject*, int s) {
        QCOMPARE(s, sock);
        ++closes;
        // The length is noted at the moment of the close. Equality with the data size later proves
        // that the close did not overtake any byte.
        atClose = got.size();
        connectedAtClose = c.Connected();
        if (recvInClose) {
            char ch;
            // This receive throws out of OnClose, which is why such rows expect one entry in
            // FReported.
            c.RecvBuf(&ch, 1);
        }
    };

    const std::string data = Pattern(std::size_t(size));
    // Peer and reader share this thread. A plain blocking send of more than the kernel buffers
    // hold would stall, because the reader runs only when the loop turns.
    QVERIFY(loopback::SendPumping(peer.Get(), data));
    if (reset) {
        // A reset may discard bytes that the receiver has not read yet, so these rows wait until
        // everything has been taken.
        QTRY_COMPARE(got.size(), data.size());
        loopback::ResetAndClose(peer);
    } else {
        peer.Reset();
    }
    QTRY_COMPARE(closes, 1);
    loopback::Spin();

    QCOMPARE(closes, 1);
    QCOMPARE(closedInfos, 1);
    QCOMPARE(atClose, data.size());
    QVERIFY(got == data);
    QCOMPARE(readsAfterClose, 0);
    QCOMPARE(ones, size);
    QVERIFY(!connectedAtClose);
    QVERIFY(!c.Connected());
    // Uses the number saved before the close, since the component need not hold it any longer.
    QVERIFY(!loopback::Watched(sock, QSocketNotifier::Read));
    if (recvInClose)
        QCOMPARE(FReported.size(), 1);
    else
        QVERIFY(FReported.isEmpty());
}

// An exception from OnRead must be reported without stopping the notifications, whether it is the
// library's own type or a standard one. The reported text gains a full stop: "Bad line" becomes
// "Bad line.".
void TestClient::ExceptionInOnReadIsReported() {
    TClientSocket c(nullptr);
    Fd peer = Open(c);
    QVERIFY(peer.Valid());
    std::string got;
    c.OnRead = [&](TObject*, int) {
        char ch;
        c.RecvBuf(&ch, 1);
        // The byte is stored before a throw, so '!' and '?' appear in got as well.
        got.push_back(ch);
        if (ch == '!')
            throw Exception("Bad line");
        if (ch == '?')
            throw std::runtime_error("odd line");
    };

    QVERIFY(loopback::SendPumping(peer.Get(), "a!b?c"));
    QTRY_COMPARE(got, std::string("a!b?c"));
    QCOMPARE(FReported, (QStringList{QStringLiteral("Bad line."), QStringLiteral("odd line.")}));
    // Later notifications still come.
    QVERIFY(loopback::SendPumping(peer.Get(), "de"));
    QTRY_COMPARE(got, std::string("a!b?cde"));
    QCOMPARE(FReported.size(), 2);
}

// Runs a nested event loop inside OnRead while more data and the close arrive; the notifications
// for them have to wait until the handler has returned.
void TestClient::NoNotificationWhileOneIsHandled() {
    TClientSocket c(nullptr);
    Fd peer = Open(c);
    QVERIFY(peer.Valid());
    const int sock = c.Sock();

    int depth = 0, maxDepth = 0, closes = 0;
    std::string got;
    bool arrivedInside = false;
    // Raises depth before taking the maximum, so a handler entered inside another one records 2.
    // Each handler lowers depth at its end, so an early return would falsify later values.
    auto enter = [&] { maxDepth = std::max(maxDepth, ++depth); };
    c.OnWrite = [&](TObject*, int) {
        enter();
        --depth;
    };
    c.OnClose = [&](TObject*, int) {
        enter();
        ++closes;
        --depth;
    };
    c.OnRead = [&](TObject*, int) {
        enter();
        char ch;
        c.RecvBuf(&ch, 1);
        got.push_back(ch);
        // Only the first byte starts the nested loop; 'b' and 'c' pass straight through.
        if (ch == 'a') {
            // While this handler runs its own loop, more data and the close arrive.
            ::send(peer.Get(), "bc", 2, MSG_NOSIGNAL);
            ::shutdown(peer.Get(), SHUT_WR);
            QEventLoop loop;
            QTimer poll;
            const QDeadlineTimer deadline(2000);
            // Ends the nested loop once both bytes are in the kernel, or after two seconds at the
            // latest.
            QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
                if (loopback::KernelUnread(sock) >= 2 || deadline.hasExpired())
                    loop.quit();
            });
            poll.start(1);
            loop.exec();
            loopback::Spin();
            // Two bytes still unread show that they did arrive during the handler and that nobody
            // took them. Without this, a depth of 1 could merely mean that nothing had come in
            // time.
            arrivedInside = loopback::KernelUnread(sock) >= 2;
        }
        --depth;
    };

    QVERIFY(loopback::SendPumping(peer.Get(), "a"));
    QTRY_COMPARE(closes, 1);
    QVERIFY(arrivedInside);
    QCOMPARE(maxDepth, 1);
    QCOMPARE(got, std::string("abc"));
}

// The rows that delete in OnInfo(itClosed) or OnClose need the peer to close, as those handlers
// would not run otherwise.
void TestClient::DeleteInsideHandler_data() {
    // The handler that destroys the component.
    QTest::addColumn<bool>("inRead");
    QTest::addColumn<bool>("inClosedInfo");
    QTest::addColumn<bool>("inClose");
    QTest::addColumn<bool>("closeAfterData");

    QTest::newRow("OnRead") << true << false << false << false;
    QTest::newRow("OnRead, more data and close waiting") << true << false << false << true;
    QTest::newRow("OnInfo(itClosed)") << false << true << false << true;
    QTest::newRow("OnClose") << false << false << true << true;
}

// Destroying the component from one of its own handlers must leave no registration behind and
// report no exception.
void TestClient::DeleteInsideHandler() {
    QFETCH(bool, inRead);
    QFETCH(bool, inClosedInfo);
    QFETCH(bool, inClose);
    QFETCH(bool, closeAfterData);
    // Taken before the component exists, so the final count has to return to exactly this value.
    const std::size_t registered = ws::RegisteredCount();

    // Lives outside the component and is reached through a plain pointer, because the handlers and
    // their captures are destroyed by the delete.
    struct State {
        TClientSocket* c = nullptr;
        bool deleted = false;
        bool inRead = false, inClosedInfo = false, inClose = false;
        // After the delete it touches only members of State, which outlive the component.
        void Kill() {
            deleted = true;
            delete c;
            c = nullptr;
        }
    } st;
    st.inRead = inRead;
    st.inClosedInfo = inClosedInfo;
    st.inClose = inClose;
    st.c = new TClientSocket(nullptr);
    Fd peer = Open(*st.c);
    QVERIFY(peer.Valid());
    State* s = &st;
    // Each handler calls Kill last: it is destroyed with the component.
    st.c->OnRead = [s](TObject*, int) {
        if (s->inRead)
            return s->Kill();
        char ch;
        s->c->RecvBuf(&ch, 1);
    };
    st.c->OnInfo = [s](TObject*, TInfoType code) {
        if (s->inClosedInfo && code == itClosed)
            s->Kill();
    };
    st.c->OnClose = [s](TObject*, int) {
        if (s->inClose)
            s->Kill();
    };

    QVERIFY(loopback::SendPumping(peer.Get(), "ab"));
    if (closeAfterData)
        peer.Reset();
    QTRY_VERIFY(st.deleted);
    loopback::Spin();
    QCOMPARE(ws::RegisteredCount(), registered);
    QVERIFY(FReported.isEmpty());
    // Only the plain "OnRead" row gets here, since in the others the test has closed the peer
    // itself.
    if (peer.Valid()) {
        // The component closed its connection as it went.
        QVERIFY(loopback::WaitFor(peer.Get(), POLLIN));
        char b;
        // Zero is an orderly end and -1 an error such as a reset; either shows that the connection
        // is gone.
        QVERIFY(::recv(peer.Get(), &b, 1, 0) <= 0);
    }
}

// OnWrite is assigned before the connection is opened, so the notification that follows the
// connect cannot be missed.
void TestClient::WriteNotificationOnce() {
    TClientSocket c(nullptr);
    std::vector<int> writes;
    c.OnWrite = [&](TObject* sender, int sock) {
        QCOMPARE(sender, &c);
        writes.push_back(sock);
    };
    const Fd peer = Open(c);
    QVERIFY(peer.Valid());

    QTRY_COMPARE(writes.size(), std::size_t(1));
    QCOMPARE(writes.front(), c.Sock());
    loopback::Spin();
    QCOMPARE(writes.size(), std::size_t(1));
    // Nothing left to send: the socket is not watched for writing (that would spin).
    QVERIFY(!loopback::Watched(c.Sock(), QSocketNotifier::Write));
    // A send that the kernel takes at once owes no notification.
    c.SendLine("PING");
    loopback::Spin();
    QCOMPARE(writes.size(), std::size_t(1));
}

// Fills the send queue against a peer that does not read, then drains it. Lines that no longer fit
// must be dropped whole, and the emptied queue must give exactly one more write notification.
void TestClient::PartialSendsKeepLinesWhole() {
    // Small buffers on both ends, so the kernel soon stops taking bytes.
    loopback::Listener listener(4096);
    TClientSocket c(nullptr);
    c.TerminationChar = '\n';
    int writes = 0;
    c.OnWrite = [&](TObject*, int) { ++writes; };
    Fd peer = Open(c, listener);
    QVERIFY(peer.Valid());
    const int small = 4096;
    ::setsockopt(c.Sock(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The connect's own notification has to be counted first, so that a later total of 2 means one
    // for the drained queue.
    QTRY_COMPARE(writes, 1);

    // 8 MB in lines of 100 bytes while the peer reads nothing.
    constexpr int kLines = 80000;
    auto line = [](int i) {
        std::string s = QStringLiteral("%1:").arg(i, 7, 10, QLatin1Char('0')).toStdString();
        s.resize(99, 'x');
        return s;
    };
    std::size_t maxQueued = 0;
    for (int i = 0; i < kLines; ++i) {
        // The event loop does not turn between these calls, so no notifier can empty the queue
        // meanwhile.
        c.SendLine(line(i));
        maxQueued = std::max(maxQueued, ws::QueuedBytes(c.Sock()));
    }
    // A line of 100 bytes is turned away only when it no longer fits, so a full queue lies less
    // than 100 bytes below the limit.
    QVERIFY(maxQueued <= ws::kSendQueueLimit);
    QVERIFY(maxQueued > ws::kSendQueueLimit - 100); // the budget was reached

    // Now the peer reads; the queue goes out while the loop runs.
    std::string got;
    // Turns the loop for the sender and reads for the peer in alternation, since both run on this
    // thread. Running out of time raises no failure here; the checks after each call do that.
    auto drain = [&](int timeoutMs, auto done) {
        const QDeadlineTimer deadline(timeoutMs);
        char buf[65536];
        while (!done() && !deadline.hasExpired()) {
            QCoreApplication::processEvents();
            const ssize_t n = ::recv(peer.Get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.append(buf, std::size_t(n));
        }
    };
    drain(20000, [&] { return ws::QueuedBytes(c.Sock()) == 0 && writes == 2; });
    QCOMPARE(ws::QueuedBytes(c.Sock()), std::size_t(0));
    QCOMPARE(writes, 2); // once after the connect, once when the queue has gone out
    // Sent once the queue is empty, so it is not dropped, and its arrival marks the end of the
    // stream.
    c.SendLine("END");
    drain(20000, [&] { return got.size() >= 4 && got.compare(got.size() - 4, 4, "END\n") == 0; });
    QVERIFY(got.size() >= 4 && got.compare(got.size() - 4, 4, "END\n") == 0);

    // Whole lines, in order; dropped lines leave gaps, never fragments.
    const QList<QByteArray> lines = QByteArray::fromStdString(got).split('\n');
    QCOMPARE(lines.back(), QByteArray()); // ends with a terminator
    QCOMPARE(lines[lines.size() - 2], QByteArray("END"));
    int previous = -1;
    for (qsizetype i = 0; i + 2 < lines.size(); ++i) {
        const QByteArray& l = lines[i];
        QCOMPARE(l.size(), 99);
        QCOMPARE(l.mid(8), QByteArray(91, 'x'));
        QCOMPARE(l.at(7), ':');
        bool ok = false;
        const int n = l.left(7).toInt(&ok);
        QVERIFY(ok);
        // Strictly rising numbers allow gaps from dropped lines but neither repeats nor a changed
        // order.
        QVERIFY2(n > previous, l.left(8).constData());
        previous = n;
    }
    // Both bounds matter: many lines got through, and some were dropped, so the limit really came
    // into play.
    QVERIFY(lines.size() - 2 > 1000);
    QVERIFY(lines.size() - 2 < kLines);
    QCOMPARE(lines.front().left(8), QByteArray("0000000:"));
}

void TestClient::HeldBytesFollowTheReader_data() {
    // The reader: bytes per receive, Reading assigned, after how many bytes it stops receiving
    // (0: never) and whether it disconnects then, after how many it replaces OnRead (0: never).
    QTest::addColumn<int>("perRead");
    QTest::addColumn<bool>("withReading");
    QTest::addColumn<int>("stopAfter");
    QTest::addColumn<bool>("disconnectAtStop");
    QTest::addColumn<int>("replaceAfter");
    QTest::addColumn<int>("reads"); // OnRead calls while the ten bytes come in one wake-up
    QTest::addColumn<QByteArray>("got");

    QTest::newRow("a byte each") << 1 << false << 0 << false << 0 << 10 << QByteArray("0123456789");
    QTest::newRow("a byte each, Reading assigned")
        << 1 << true << 0 << false << 0 << 10 << QByteArray("0123456789");
    QTest::newRow("two bytes each")
        << 2 << false << 0 << false << 0 << 5 << QByteArray("0123456789");
    // No receive, no further notification: the fourth call takes nothing.
    QTest::newRow("stops receiving after 3")
        << 1 << false << 3 << false << 0 << 4 << QByteArray("012");
    // The third call disconnects, so unlike the row above there is no fourth call, and the seven
    // bytes left are not delivered.
    QTest::newRow("disconnects after 3") << 1 << false << 3 << true << 0 << 3 << QByteArray("012");
    // The handler replaces OnRead on the way: the next byte goes to the new one.
    QTest::newRow("OnRead replaced after 3")
        << 1 << false << 0 << false << 3 << 10 << QByteArray("012345678A");
}

// Ten bytes that arrive together must still be handed out in step with the handler's receives. The
// calls are counted twice, before and after extra loop turns, to catch one too many.
void TestClient::HeldBytesFollowTheReader() {
    QFETCH(int, perRead);
    QFETCH(bool, withReading);
    QFETCH(int, stopAfter);
    QFETCH(bool, disconnectAtStop);
    QFETCH(int, replaceAfter);
    QFETCH(int, reads);
    QFETCH(QByteArray, got);
    TClientSocket c(nullptr);
    Fd peer = Open(c);
    QVERIFY(peer.Valid());
    loopback::Spin(); // the connect's FD_WRITE

    int calls = 0, reading = 0;
    QByteArray taken;
    TSock replaced = [&](TObject*, int) {
        ++calls;
        char ch;
        c.RecvBuf(&ch, 1);
        // Writes 'A' for '9', so "012345678A" proves that the new handler, not the first one, took
        // the last byte.
        taken.push_back(ch == '9' ? 'A' : ch);
    };
    c.OnRead = [&](TObject*, int) {
        ++calls;
        // This call is counted but takes nothing, which gives 4 calls for 3 bytes.
        if (stopAfter > 0 && taken.size() == stopAfter)
            return;
        char buf[2];
        QCOMPARE(c.RecvBuf(buf, perRead), perRead);
        taken.append(buf, perRead);
        if (disconnectAtStop && taken.size() == stopAfter)
            c.Disconnect();
        if (replaceAfter > 0 && taken.size() == replaceAfter)
            c.OnRead = replaced; // destroys this handler: the last thing it does
    };
    if (withReading)
        c.Reading = [&](std::int32_t n) { reading += n; };

    // All ten wait in the kernel before the loop turns: one receive takes them.
    QCOMPARE(::send(peer.Get(), "0123456789", 10, MSG_NOSIGNAL), 10);
    QTRY_COMPARE(loopback::KernelUnread(c.Sock()), 10);
    QTRY_COMPARE(calls, reads);
    loopback::Spin();
    QCOMPARE(calls, reads);
    QCOMPARE(taken, got);
    // Adds up the reported sizes, so the total is 10 however the bytes were divided.
    QCOMPARE(reading, withReading ? 10 : 0);
    QVERIFY(FReported.isEmpty());
    if (stopAfter > 0 && !disconnectAtStop) {
        // A receive outside the notification re-enables it; the rest follows.
        char ch;
        QCOMPARE(c.RecvBuf(&ch, 1), 1);
        // With '3' added, taken holds four bytes and no longer equals stopAfter, so the handler
        // receives again and gets '4' to '9'.
        taken.push_back(ch);
        QTRY_COMPARE(taken, QByteArray("0123456789"));
    }
    if (disconnectAtStop)
        QVERIFY(!c.Connected());
}

// Creates a QCoreApplication without a GUI, which gives the notifiers and timers an event loop on
// machines with no display.
QTEST_GUILESS_MAIN(TestClient)
#include "tst_client.moc"
