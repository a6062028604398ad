// The connecting socket against real listeners on 127.0.0.1: the connect sequence and its
// failures, the bytes on the wire, the receive, and the notification contract its users rely
// on (one byte per read notification, one close after the last byte, no re-entry).

#include "net/socket.h"
#include "net/winsock.h"
#include "platform/report.h"
#include "support/loopback.h"

#include <QDir>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <thread>

using namespace corvane;
using loopback::Fd;

namespace {

QString Q(const AnsiString& s) {
    return ToQ(s);
}

// Byte i is i * 7 + i / 251, cut to eight bits. Without the second term the text would repeat
// after 256 bytes; with it byte 0 is 0 while byte 256 is 1792 + 1, cut to 1. A block of 256 bytes
// that is lost, doubled or swapped therefore shows in a comparison.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char((i * 7 + i / 251) & 0xFF);
    return s;
}

// Connects c to the listener and takes the connection on the listener's side.
Fd Open(TClientSocket& c, loopback::Listener& listener) {
    c.Address = "127.0.0.1";
    c.Port = std::to_string(listener.Port());
    // The kernel completes the handshake for a listening socket on its own, so a synchronous
    // connect can finish before Accept is called below. A failed connect leaves this helper as an
    // exception; a failed accept comes back as an Fd that the caller checks with Valid().
    c.SetConnected(true);
    return listener.Accept();
}

// Bounds a blocking receive, so that a byte that never comes ends in an error and not in a hanging
// test. The division keeps whole seconds: a kTimeoutMs below 1000 would give zero, which the
// kernel takes as no timeout.
void SetReceiveTimeout(int fd) {
    const timeval tv{loopback::kTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A resolver that answers only when the test opens it: a look-up that hangs for as long as
// the test wants. It outlives the test, since the worker thread holds it.
struct Gate {
    // Guards the fields below. Wait runs on the thread that resolves, while the test thread calls
    // Open and reads the counters through the accessors.
    std::mutex m;
    std::condition_variable cv;
    // Goes from false to true once and is not set back, so a look-up that comes after Open passes
    // straight through.
    bool open = false;
    int entered = 0;
    int answered = 0;
    int mostInside = 0; // look-ups waiting in the gate at the same time, at most

    // Blocks the calling thread until the gate opens, then hands back the answer unchanged. The
    // counters are raised before and after the wait, so entered - answered is the number of
    // look-ups inside: three entered and one answered leaves two.
    std::uint32_t Wait(std::uint32_t answer) {
        std::unique_lock lock(m);
        ++entered;
        // Taken after the caller's own increment, so the peak includes this look-up; a lone one
        // gives 1 - 0 = 1.
        mostInside = std::max(mostInside, entered - answered);
        // The predicate covers a gate that is already open and a wake-up without a notify. The
        // lock is released during the wait and held again on return, which keeps the increment of
        // answered guarded.
        cv.wait(lock, [&] { return open; });
        ++answered;
        return answer;
    }
    void Open() {
        const std::lock_guard lock(m);
        open = true;
        // Several look-ups for different names can wait here together, so waking just one would
        // leave the rest asleep.
        cv.notify_all();
    }
    int Entered() {
        const std::lock_guard lock(m);
        return entered;
    }
    int Answered() {
        const std::lock_guard lock(m);
        return answered;
    }
    int MostInside() {
        const std::lock_guard lock(m);
        return mostInside;
    }
};

// The threads of this process.
int Threads() {
    // Linux lists each thread of the process as one directory here, whoever started it, so this
    // also sees threads that the library's own counter might miss.
    QDir tasks(QStringLiteral("/proc/self/task"));
    return int(tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Opens the gate however the test ends, so that no look-up is left waiting.
struct GateGuard {
    std::shared_ptr<Gate> gate;
    // A failed QVERIFY or QCOMPARE returns from the test early; the destructor still runs then.
    // Opening a gate that is already open changes nothing.
    ~GateGuard() { gate->Open(); }
};

// The caller gives the answer in network byte order. The gate is shared with the resolver
// installed here, which stays in place until cleanup takes it away.
std::shared_ptr<Gate> InstallGate(std::uint32_t answer) {
    auto gate = std::make_shared<Gate>();
    // The lambda captures the shared_ptr by value, so a worker still inside Wait keeps the gate
    // alive after the test function has dropped its own reference.
    ws::SetResolver([gate, answer](const std::string&) { return gate->Wait(answer); });
    return gate;
}

// Whether the event loop turns: a timer started now fires while the test waits.
bool LoopTurns() {
    // Gives false when the timer has not fired within kTimeoutMs, which is how a loop blocked by a
    // look-up or a connect would show.
    bool fired = false;
    QTimer::singleShot(10, [&] { fired = true; });
    const QDeadlineTimer deadline(loopback::kTimeoutMs);
    while (!fired && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return fired;
}

// The events of a connect, in order, as one text: "0,1,2,open" or "0,1,error:<message>".
struct ConnectLog {
    QStringList items;
    bool conversion = false;

    // The handlers hold the addresses of this log and of c, so neither may move or end while
    // events can still come. StartAsync creates its client on the heap, which keeps that address
    // fixed when the unique_ptr is returned.
    void Attach(TClientSocket& c) {
        c.OnInfo = [this](TObject*, TInfoType code) { items << QString::number(int(code)); };
        c.OnOpen = [this, &c](TObject*, int sock) {
            // A wrong descriptor or sender is written into the text itself, so the one comparison
            // of Text() with the expected events also checks the handler arguments.
            items << (sock == c.Sock() ? QStringLiteral("open") : QStringLiteral("open:other"));
        };
        c.OnError = [this, &c](TObject* sender, const Exception& e) {
            items << (sender == &c ? QStringLiteral("error:") : QStringLiteral("error(other):")) +
                         ToQ(e.Message());
            // The type is looked at here because e is a reference that is valid during the call;
            // the log keeps the message and this flag.
            conversion = dynamic_cast<const EConvertError*>(&e) != nullptr;
        };
    }
    QString Text() const { return items.join(QLatin1Char(',')); }
};

// An asynchronous connect to 127.0.0.1 or a name, begun, its events going to log.
std::unique_ptr<TClientSocket> StartAsync(ConnectLog& log, const AnsiString& address,
                                          std::uint16_t port) {
    auto c = std::make_unique<TClientSocket>(nullptr);
    c->Asynchronous = true;
    // Attached before the connect starts, because codes 0 and 1 are reported while SetConnected is
    // still running.
    log.Attach(*c);
    c->Address = address;
    c->Port = std::to_string(port);
    c->SetConnected(true);
    return c;
}

// A listener on 127.0.0.1 whose accept queue is full and never served: Linux then drops the
// SYNs of further connects, which stay in progress until the kernel gives up.
class SynDropper {
public:
    // Leaves Full() false when any step of the setup fails, and the test that uses it then skips.
    // The backlog of 0 keeps the queue as short as the kernel allows.
    SynDropper() : FListener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (!loopback::BindLoopback(FListener.Get()) || ::listen(FListener.Get(), 0) != 0)
            return;
        FPort = loopback::LocalPort(FListener.Get());
        // Fill the queue until a connect no longer completes.
        for (int i = 0; i < 8; ++i) {
            // The sockets do not block, so a connect that the full queue holds up returns at once
            // with EINPROGRESS, and the wait below can be limited to 300 ms.
            Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (!loopback::ConnectLoopback(f.Get(), FPort) && errno != EINPROGRESS)
                return;
            const bool completed = loopback::WaitFor(f.Get(), POLLOUT, 300);
            // Kept open whether it completed or not: these connections occupy the accept queue,
            // and closing them would end the condition that the test depends on.
            FFillers.push_back(std::move(f));
            // Not writable after 300 ms means that the handshake was not answered, so the queue is
            // full. If all eight connects complete, FFull stays false.
            if (!completed) {
                FFull = true;
                return;
            }
        }
    }
    bool Full() const { return FFull; }
    std::uint16_t Port() const { return FPort; }

private:
    Fd FListener;
    std::vector<Fd> FFillers;
    std::uint16_t FPort = 0;
    bool FFull = false;
};

} // namespace

// Qt Test runs init before and cleanup after each test function and each row of its data function.
// The tests share process-wide settings (last error, exception reporter, resolver, thread
// starter), which these two reset; each test makes its own listener and client.
class TestClient : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void ConnectReportsProgress_data();
    void ConnectReportsProgress();
    void ConnectFailures_data();
    void ConnectFailures();
    void ConnectedTwice();
    void DisconnectIsSilent_data();
    void DisconnectIsSilent();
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
    void DescriptorsAreNotLost_data();
    void DescriptorsAreNotLost();
    void HeldBytesFollowTheReader_data();
    void HeldBytesFollowTheReader();
    void AsynchronousMatchesSynchronous_data();
    void AsynchronousMatchesSynchronous();
    void StalledLookUpIsAbandoned_data();
    void StalledLookUpIsAbandoned();
    void UnansweredConnectIsAbandoned_data();
    void UnansweredConnectIsAbandoned();
    void AsynchronousDeleteInsideHandler_data();
    void AsynchronousDeleteInsideHandler();
    void AbandonedLookUpsAreBounded_data();
    void AbandonedLookUpsAreBounded();
    void NoThreadForALookUp();

private:
    // Texts that reached the exception reporter during the current test. Most tests expect it to
    // stay empty: errors should go to the caller or to OnError.
    QStringList FReported;
};

void TestClient::init() {
    // Socket error messages end with the text of the last error, and many tests expect the one for
    // zero. A value left by an earlier test would change those messages.
    ws::WSASetLastError(0);
    FReported.clear();
    SetExceptionReporter([this](const AnsiString& m) { FReported << Q(m); });
}

void TestClient::cleanup() {
    // Runs before the hooks are taken away, so that events still pending from the finished test
    // meet the reporter and resolver it was using.
    loopback::Spin();
    ws::SetThreadStarter(nullptr);
    ws::SetResolver(nullptr);
    SetExceptionReporter({});
}

void TestClient::ConnectReportsProgress_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("offset"); // added to the listener's port
    QTest::addColumn<int>("base");

    QTest::newRow("decimal") << QStringLiteral("%1") << 0 << 10;
    QTest::newRow("leading blanks") << QStringLiteral("  %1") << 0 << 10;
    QTest::newRow("plus sign") << QStringLiteral("+%1") << 0 << 10;
    // The port is expected to be cut to 16 bits: with a listener on 40000 the text is 105536, and
    // 105536 - 65536 is 40000 again, so the connect still reaches the listener.
    QTest::newRow("65536 + port") << QStringLiteral("%1") << 65536 << 10;
    QTest::newRow("3 * 65536 + port") << QStringLiteral("%1") << 3 * 65536 << 10;
    // The dollar sign marks base 16: port 40000 is written as $9c40.
    QTest::newRow("hexadecimal") << QStringLiteral("$%1") << 0 << 16;
}

void TestClient::ConnectReportsProgress() {
    QFETCH(QString, format);
    QFETCH(int, offset);
    QFETCH(int, base);
    loopback::Listener listener;
    const QString text = format.arg(QString::number(listener.Port() + offset, base));

    TClientSocket c(nullptr);
    QStringList log;
    c.OnInfo = [&](TObject*, TInfoType code) { log << QStringLiteral("info:%1").arg(int(code)); };
    c.OnOpen = [&](TObject* sender, int sock) {
        // A failing QCOMPARE in a handler returns from the lambda alone. The failure is still
        // recorded, and the missing log entry makes the later comparison fail too.
        QCOMPARE(sender, &c);
        log << QStringLiteral("open:%1").arg(sock);
    };
    c.Address = "127.0.0.1";
    c.Port = FromQ(text);
    c.SetConnected(true);

    QVERIFY(c.Connected());
    QVERIFY(c.Sock() >= 0);
    // A synchronous connect reports everything before SetConnected returns, so the log is complete
    // without running the event loop.
    QCOMPARE(log, (QStringList{QStringLiteral("info:0"), QStringLiteral("info:1"),
                               QStringLiteral("info:2"), QStringLiteral("open:%1").arg(c.Sock())}));
    const Fd peer = listener.Accept();
    QVERIFY(peer.Valid());
    QVERIFY(FReported.isEmpty());
}

void TestClient::ConnectFailures_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port"); // %1: a port that refuses connections
    QTest::addColumn<bool>("conversion");
    QTest::addColumn<QString>("message");
    // The progress codes seen before the failure. Empty means that the attempt was refused before
    // it reported anything.
    QTest::addColumn<QString>("infos");
    // Whether Sock() still holds a descriptor after the failure, which tells how far the attempt
    // came before it stopped.
    QTest::addColumn<bool>("allocates");

    const QString invalid =
        QStringLiteral("Invalid Address / port, Can't connect\rWinsock Error : No error occurd");
    QTest::newRow("empty address")
        << QString() << QStringLiteral("%1") << false << invalid << QString() << false;
    QTest::newRow("empty port") << QStringLiteral("127.0.0.1") << QString() << false << invalid
                                << QString() << false;
    QTest::newRow("both empty") << QString() << QString() << false << invalid << QString() << false;
    // The look-up gives address zero without setting an error, so the message is about the host
    // name but ends with the text for no error.
    QTest::newRow("0.0.0.0") << QStringLiteral("0.0.0.0") << QStringLiteral("%1") << false
                             << QStringLiteral("Could not resolve hostname\rWinsock Error : No "
                                               "error occurd")
                             << QStringLiteral("0,1") << false;
    // An empty label is refused by the resolver at once, without asking a name server.
    QTest::newRow("name that does not resolve")
        << QStringLiteral("a..b") << QStringLiteral("%1") << false
        << QStringLiteral("Could not resolve hostname\rWinsock Error : Host not found")
        << QStringLiteral("0,1") << false;
    // The socket exists before connect is called, so after a refusal the component keeps it
    // although Connected() is false.
    QTest::newRow("refused") << QStringLiteral("127.0.0.1") << QStringLiteral("%1") << false
                             << QStringLiteral("Could not Connect\rWinsock Error : Connection "
                                               "refused")
                             << QStringLiteral("0,1") << true;
    // The port text is converted after codes 0 and 1 have been reported and before a socket is
    // made, hence the infos without a descriptor.
    QTest::newRow("port no number")
        << QStringLiteral("127.0.0.1") << QStringLiteral("x") << true
        << QStringLiteral("'x' is not a valid integer value") << QStringLiteral("0,1") << false;
    QTest::newRow("port blank") << QStringLiteral("127.0.0.1") << QStringLiteral(" ") << true
                                << QStringLiteral("' ' is not a valid integer value")
                                << QStringLiteral("0,1") << false;
    // Blanks are accepted before the number, as ConnectReportsProgress shows, but not after it.
    // The marker stands in the message as well, since the error quotes the text as given.
    QTest::newRow("port with trailing space")
        << QStringLiteral("127.0.0.1") << QStringLiteral("%1 ") << true
        << QStringLiteral("'%1 ' is not a valid integer value") << QStringLiteral("0,1") << false;
}

void TestClient::ConnectFailures() {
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
    // QString::arg prints a warning when the text holds no marker, so rows with a fixed port are
    // passed on as they are.
    c.Port = FromQ(port.contains(QLatin1String("%1")) ? port.arg(p) : port);

    QString caught;
    bool wasConversion = false;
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
    QCOMPARE(c.Sock() != INVALID_SOCKET, allocates);
    // The message has already named the error, and the component is expected to leave the last
    // error at zero for the next operation.
    QCOMPARE(ws::WSAGetLastError(), 0);
    QVERIFY(FReported.isEmpty());
}

void TestClient::ConnectedTwice() {
    loopback::Listener listener;
    TClientSocket c(nullptr);
    const Fd peer = Open(c, listener);
    QVERIFY(peer.Valid());
    const int sock = c.Sock();
    int infos = 0;
    c.OnInfo = [&](TObject*, TInfoType) { ++infos; };

    try {
        c.SetConnected(true);
        // Reached if no exception came; QFAIL records the failure and returns from the test.
        QFAIL("connected twice");
    } catch (const ESocketError& e) {
        QCOMPARE(Q(e.Message()),
                 QStringLiteral(
                     "Can't set to Connected, Already connected\rWinsock Error : No error occurd"));
    }
    QVERIFY(c.Connected());
    QCOMPARE(c.Sock(), sock);
    QCOMPARE(infos, 0);
    // No second connection waits on the listener, so the refused call did not get as far as the
    // network.
    QVERIFY(!listener.Pending());
    c.SendLine("still here");
    // Ten characters and the default terminator, a NUL, make 11 bytes. The expected string needs
    // its explicit length because the constructor from a plain literal would stop at that NUL.
    QCOMPARE(loopback::ReadExactly(peer.Get(), 11), std::string("still here\0", 11));
}

void TestClient::DisconnectIsSilent_data() {
    QTest::addColumn<int>("how");
    QTest::newRow("Disconnect") << 0;
    QTest::newRow("Connected := False") << 1;
    QTest::newRow("destroyed while connected") << 2;
}

void TestClient::DisconnectIsSilent() {
    QFETCH(int, how);
    loopback::Listener listener;
    auto c = std::make_unique<TClientSocket>(nullptr);
    const Fd peer = Open(*c, listener);
    QVERIFY(peer.Valid());
    // Counted while the client is connected, so one less is expected after each of the three
    // endings.
    const std::size_t registered = ws::RegisteredCount();
    // Read now, because the descriptor is gone after the close and the port is needed to find the
    // connection in the kernel's table.
    const std::uint16_t local = loopback::LocalPort(c->Sock());
    // 01 is the kernel's code for an established connection. Seeing it first proves that the empty
    // list after the close comes from the close and not from a wrong port.
    QCOMPARE(loopback::TcpStates(local, listener.Port()), QList<QByteArray>{"01"});
    QStringList log;
    // Assigned after the connect, so the log can hold nothing but what the ending itself causes.
    c->OnInfo = [&](TObject*, TInfoType code) { log << QStringLiteral("info:%1").arg(int(code)); };
    c->OnClose = [&](TObject*, int) { log << QStringLiteral("close"); };
    c->OnRead = [&](TObject*, int) { log << QStringLiteral("read"); };

    if (how == 0)
        c->Disconnect();
    else if (how == 1)
        c->SetConnected(false);
    else
        c.reset();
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
    // Either result will do: 0 for an orderly end, -1 when the reset reaches the peer.
    QVERIFY(::recv(peer.Get(), &b, 1, 0) <= 0);
    loopback::Spin();
    QCOMPARE(log, QStringList());
}

void TestClient::SendLineIsByteExact_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("terminator");
    QTest::addColumn<bool>("blocking");

    QTest::newRow("4 chars + LF") << QByteArray("NICK") << 10 << false;
    QTest::newRow("4 chars + NUL") << QByteArray("NICK") << 0 << false;
    QTest::newRow("CR LF line") << QByteArray("LINKS\r") << 10 << false;
    QTest::newRow("300 chars") << QByteArray(300, 'x') << 10 << false;
    QTest::newRow("empty text") << QByteArray() << 10 << false;
    // The length is given because the array would otherwise end at the inner NUL. The text must go
    // out by its length and not up to its first zero byte.
    QTest::newRow("NUL inside") << QByteArray("a\0b", 3) << 10 << false;
    QTest::newRow("high bytes") << QByteArray("\xe4\xff") << 0xFF << false;
    QTest::newRow("blocking, 4 chars + LF") << QByteArray("NICK") << 10 << true;
    QTest::newRow("blocking, 300 chars") << QByteArray(300, 'y') << 0 << true;
}

void TestClient::SendLineIsByteExact() {
    QFETCH(QByteArray, text);
    QFETCH(int, terminator);
    QFETCH(bool, blocking);
    loopback::Listener listener;
    TClientSocket c(nullptr);
    // Both properties are set before the connection is made, so the whole exchange runs with them.
    c.Blocking = blocking;
    c.TerminationChar = char(terminator);
    const Fd peer = Open(c, listener);
    QVERIFY(peer.Valid());

    c.SendLine(text.toStdString());
    // The second line shows where the first one ended: a missing or doubled terminator would shift
    // these bytes. For NICK and LF the wire carries NICK, LF, end, LF: nine bytes.
    c.SendLine("end");
    const std::string expected = text.toStdString() + char(terminator) + "end" + char(terminator);
    QCOMPARE(loopback::ReadExactly(peer.Get(), expected.size()), expected);
    // With a wait of zero this looks for surplus bytes that have already arrived.
    QVERIFY(!loopback::WaitFor(peer.Get(), POLLIN, 0));
}

// A request for four bytes must go on receiving when the first receive brings one, and report the
// total once.
void TestClient::RecvBufOverSplitArrival() {
    loopback::Listener listener;
    TClientSocket c(nullptr);
    c.Blocking = true;
    const Fd peer = Open(c, listener);
    QVERIFY(peer.Valid());
    const int fd = c.Sock();
    SetReceiveTimeout(fd);
    std::vector<int> reading;
    c.Reading = [&](std::int32_t n) { reading.push_back(n); };

    // One byte, then, once the receive has taken it, three more.
    QCOMPARE(::send(peer.Get(), "a", 1, MSG_NOSIGNAL), 1);
    QTRY_COMPARE(loopback::KernelUnread(fd), 1);
    // The thread holds back the other three bytes until the kernel's buffer is empty again, which
    // shows that RecvBuf has taken the first. A single receive therefore cannot return all four.
    std::thread sender([&] {
        // Ends the wait if the first byte is never taken, so that join() below cannot hang.
        const QDeadlineTimer deadline(loopback::kTimeoutMs);
        while (loopback::KernelUnread(fd) > 0 && !deadline.hasExpired())
            std::this_thread::yield();
        ::send(peer.Get(), "bcd", 3, MSG_NOSIGNAL);
    });
    char buf[8];
    // The marks after the fourth byte show whether the receive wrote past the count it was given.
    std::fill(std::begin(buf), std::end(buf), '#');
    std::int32_t got = -1;
    QString error;
    // Errors are kept for later and not let through, since the thread must be joined first:
    // destroying a std::thread that is still joinable terminates the process.
    try {
        got = c.RecvBuf(buf, 4);
    } catch (const Exception& e) {
        error = Q(e.Message());
    }
    sender.join();
    QCOMPARE(error, QString());
    QCOMPARE(got, 4);
    QCOMPARE(QByteArray(buf, 8), QByteArray("abcd####"));
    // One call with the sum, not one call with 1 and another with 3.
    QCOMPARE(reading, std::vector<int>{4});
}

void TestClient::RecvBufReportsReading_data() {
    QTest::addColumn<int>("count");
    QTest::newRow("1") << 1;
    QTest::newRow("2") << 2;
    QTest::newRow("5") << 5;
}

void TestClient::RecvBufReportsReading() {
    QFETCH(int, count);
    loopback::Listener listener;
    TClientSocket c(nullptr);
    c.Blocking = true;
    const Fd peer = Open(c, listener);
    QVERIFY(peer.Valid());
    SetReceiveTimeout(c.Sock());
    std::vector<int> reading;
    c.Reading = [&](std::int32_t n) { reading.push_back(n); };

    QCOMPARE(::send(peer.Get(), "hello", 5, 0), 5);
    char buf[5] = {};
    QCOMPARE(c.RecvBuf(buf, count), count);
    QCOMPARE(QByteArray(buf, count), QByteArray("hello").left(count));
    // Reading gets the number of bytes asked for, not the five that were waiting.
    QCOMPARE(reading, std::vector<int>{count});

    c.Reading = nullptr;
    // With a count of 5 nothing is left, and a further blocking receive would wait until the
    // timeout and then fail.
    if (count < 5)
        QCOMPARE(c.RecvBuf(buf, 5 - count), 5 - count); // unassigned: just not called
}

void TestClient::RecvBufOnClosedPeer_data() {
    QTest::addColumn<bool>("blocking");
    QTest::newRow("blocking") << true;
    QTest::newRow("non-blocking, after FD_CLOSE") << false;
}

void TestClient::RecvBufOnClosedPeer() {
    QFETCH(bool, blocking);
    loopback::Listener listener;
    TClientSocket c(nullptr);
    c.Blocking = blocking;
    Fd peer = Open(c, listener);
    QVERIFY(peer.Valid());
    SetReceiveTimeout(c.Sock());
    int closes = 0;
    c.OnClose = [&](TObject*, int) { ++closes; };
    int reading = 0;
    c.Reading = [&](std::int32_t) { ++reading; };

    peer.Reset();
    // In this mode the close is notified through the event loop, and the receive is tried after
    // that. A blocking client gets no notification, which the last check confirms with zero
    // closes.
    if (!blocking)
        QTRY_COMPARE(closes, 1);
    char b;
    try {
        // An orderly close makes the kernel's receive return 0 without setting an error, so the
        // exception text ends with the one for no error.
        c.RecvBuf(&b, 1);
        QFAIL("received from a closed connection");
    } catch (const ESocketError& e) {
        QCOMPARE(Q(e.Message()),
                 QStringLiteral("Error in Recieve\rWinsock Error : No error occurd"));
    }
    QCOMPARE(reading, 0);
    // The failed receive does not bring the close again.
    loopback::Spin();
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

// The reader takes one byte per notification, so 200 KB means 204800 OnRead calls, and the close
// has to wait until the last of them has been handled.
void TestClient::OneByteReaderAndClose() {
    QFETCH(int, size);
    QFETCH(bool, reset);
    QFETCH(bool, recvInClose);
    loopback::Listener listener;
    TClientSocket c(nullptr);
    Fd peer = Open(c, listener);
    QVERIFY(peer.Valid());
    const int sock = c.Sock();

    std::string got;
    // ones counts the Reading calls that reported one byte, closedInfos the itClosed codes, and
    // readsAfterClose any OnRead that came after the close.
    int ones = 0, closes = 0, closedInfos = 0, readsAfterClose = 0;
    std::size_t atClose = 0;
    bool connectedAtClose = true;
    c.OnRead = [&](TObject*, int s) {
        QCOMPARE(s, sock);
        if (closes > 0)
            ++readsAfterClose;
        char ch;
        // Taking a byte is also what makes the next notification due; a handler that receives
        // nothing would get no further call.
        c.RecvBuf(&ch, 1);
        got.push_back(ch);
    };
    c.Reading = [&](std::int32_t n) { ones += n == 1; };
    c.OnInfo = [&](TObject*, TInfoType code) { closedInfos += code == itClosed; };
    c.OnClose = [&](TObject*, int s) {
        QCOMPARE(s, sock);
        ++closes;
        // Records how much had been read when the close was told. It must equal the full size, or
        // the close overtook data.
        atClose = got.size();
        connectedAtClose = c.Connected();
        if (recvInClose) {
            char ch;
            // This receive fails with an exception inside the handler. It is expected to end as
            // one entry in the reporter and not to cause a second close.
            c.RecvBuf(&ch, 1);
        }
    };

    const std::string data = Pattern(std::size_t(size));
    QVERIFY(loopback::SendPumping(peer.Get(), data));
    if (reset) {
        // Waits until everything has been read, because a reset may discard bytes that still lie
        // unread in the receiver's buffer.
        QTRY_COMPARE(got.size(), data.size());
        loopback::ResetAndClose(peer);
    } else {
        peer.Reset();
    }
    QTRY_COMPARE(closes, 1);
    // Gives a second close, or a read after the close, time to appear before the counts are
    // checked again.
    loopback::Spin();

    QCOMPARE(closes, 1);
    QCOMPARE(closedInfos, 1);
    QCOMPARE(atClose, data.size());
    QVERIFY(got == data);
    QCOMPARE(readsAfterClose, 0);
    QCOMPARE(ones, size);
    QVERIFY(!connectedAtClose);
    QVERIFY(!c.Connected());
    // A socket at its end stays readable, so a read watch left on it would fire without pause.
    QVERIFY(!loopback::Watched(sock, QSocketNotifier::Read));
    if (recvInClose)
        QCOMPARE(FReported.size(), 1);
    else
        QVERIFY(FReported.isEmpty());
}

// Each throwing handler has already taken its byte, so the notification for the next byte is due
// in spite of the exception.
void TestClient::ExceptionInOnReadIsReported() {
    loopback::Listener listener;
    TClientSocket c(nullptr);
    Fd peer = Open(c, listener);
    QVERIFY(peer.Valid());
    std::string got;
    c.OnRead = [&](TObject*, int) {
        char ch;
        c.RecvBuf(&ch, 1);
        got.push_back(ch);
        if (ch == '!')
            throw Exception("Bad line");
        if (ch == '?')
            throw std::runtime_error("odd line");
    };

    QVERIFY(loopback::SendPumping(peer.Get(), "a!b?c"));
    QTRY_COMPARE(got, std::string("a!b?c"));
    // The reporter gets the message with a full stop added, for the component's own exception type
    // and for a standard one alike.
    QCOMPARE(FReported, (QStringList{QStringLiteral("Bad line."), QStringLiteral("odd line.")}));
    // Later notifications still come.
    QVERIFY(loopback::SendPumping(peer.Get(), "de"));
    QTRY_COMPARE(got, std::string("a!b?cde"));
    QCOMPARE(FReported.size(), 2);
}

void TestClient::NoNotificationWhileOneIsHandled() {
    loopback::Listener listener;
    TClientSocket c(nullptr);
    Fd peer = Open(c, listener);
    QVERIFY(peer.Valid());
    const int sock = c.Sock();

    int depth = 0, maxDepth = 0, closes = 0;
    std::string got;
    bool arrivedInside = false;
    // Raises the depth before taking the maximum, so handlers that run one after the other give 1
    // and a nested call gives 2. The handlers lower it again as they end.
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
        if (ch == 'a') {
            // While this handler runs its own loop, more data and the close arrive.
            ::send(peer.Get(), "bc", 2, MSG_NOSIGNAL);
            ::shutdown(peer.Get(), SHUT_WR);
            QEventLoop loop;
            QTimer poll;
            const QDeadlineTimer deadline(2000);
            // Leaves the inner loop when both bytes have arrived, or after two seconds, so that a
            // lost byte cannot hold the test inside the handler.
            QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
                if (loopback::KernelUnread(sock) >= 2 || deadline.hasExpired())
                    loop.quit();
            });
            poll.start(1);
            loop.exec();
            // Both bytes and the close are there now and the loop runs again: a nested OnRead or
            // OnClose would come at this point.
            loopback::Spin();
            // The two bytes still lie in the kernel, so nothing was received on the side while the
            // handler was busy.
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

void TestClient::DeleteInsideHandler_data() {
    // Selects the handler that deletes the component: 0 is OnRead, 1 is OnInfo with itClosed, 2 is
    // OnClose.
    QTest::addColumn<int>("where");
    QTest::addColumn<bool>("closeAfterData");

    QTest::newRow("OnRead") << 0 << false;
    QTest::newRow("OnRead, more data and close waiting") << 0 << true;
    QTest::newRow("OnInfo(itClosed)") << 1 << true;
    QTest::newRow("OnClose") << 2 << true;
}

void TestClient::DeleteInsideHandler() {
    QFETCH(int, where);
    QFETCH(bool, closeAfterData);
    loopback::Listener listener;
    const std::size_t registered = ws::RegisteredCount();

    // Lives on the test's stack, outside the component, so it can still be used after the
    // component and its handlers are gone. The handlers capture a single pointer to it.
    struct State {
        TClientSocket* c = nullptr;
        bool deleted = false;
        int where = 0;
        void Kill() {
            deleted = true;
            // Destroys the std::function that is running, with its captured pointer. The code
            // after it works through this State object and not through the handler.
            delete c;
            c = nullptr;
        }
    } st;
    st.where = where;
    st.c = new TClientSocket(nullptr);
    Fd peer = Open(*st.c, listener);
    QVERIFY(peer.Valid());
    State* s = &st;
    // Each handler calls Kill last: it is destroyed with the component.
    st.c->OnRead = [s](TObject*, int) {
        // For the first two rows the first notification deletes the component, with the bytes sent
        // to it not received.
        if (s->where == 0)
            return s->Kill();
        char ch;
        s->c->RecvBuf(&ch, 1);
    };
    st.c->OnInfo = [s](TObject*, TInfoType code) {
        if (s->where == 1 && code == itClosed)
            s->Kill();
    };
    st.c->OnClose = [s](TObject*, int) {
        if (s->where == 2)
            s->Kill();
    };

    QVERIFY(loopback::SendPumping(peer.Get(), "ab"));
    if (closeAfterData)
        peer.Reset();
    QTRY_VERIFY(st.deleted);
    loopback::Spin();
    // Compared with a count from before the client existed, so the deleted component must have
    // taken its entry with it.
    QCOMPARE(ws::RegisteredCount(), registered);
    QVERIFY(FReported.isEmpty());
    // In the rows that close after the data the peer's descriptor has already been given up, so
    // this part applies to the plain OnRead row.
    if (peer.Valid()) {
        // The component closed its connection as it went.
        QVERIFY(loopback::WaitFor(peer.Get(), POLLIN));
        char b;
        QVERIFY(::recv(peer.Get(), &b, 1, 0) <= 0);
    }
}

void TestClient::WriteNotificationOnce() {
    loopback::Listener listener;
    TClientSocket c(nullptr);
    std::vector<int> writes;
    // Assigned before the connect, since the first notification belongs to the new connection.
    c.OnWrite = [&](TObject* sender, int sock) {
        QCOMPARE(sender, &c);
        writes.push_back(sock);
    };
    const Fd peer = Open(c, listener);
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
    // Waits for the connect's own notification, so that the next one can be put down to the
    // emptied queue.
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
        c.SendLine(line(i));
        maxQueued = std::max(maxQueued, ws::QueuedBytes(c.Sock()));
    }
    QVERIFY(maxQueued <= ws::kSendQueueLimit);
    // A line takes 100 bytes and is dropped whole when it does not fit, so at the first drop the
    // queue must stand less than 100 bytes below the limit.
    QVERIFY(maxQueued > ws::kSendQueueLimit - 100); // the budget was reached

    // Now the peer reads; the queue goes out while the loop runs.
    std::string got;
    // Turns between running the event loop, which lets the client send from its queue, and
    // emptying the peer's side, which makes room for more. The receive does not block; when
    // nothing is there the loop goes round until done or the deadline.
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
    // Sent once the queue is empty, so it cannot be dropped for lack of room and is a dependable
    // end mark.
    c.SendLine("END");
    // The size is checked first, because size() - 4 is unsigned and would wrap around for a
    // shorter text.
    drain(20000, [&] { return got.size() >= 4 && got.compare(got.size() - 4, 4, "END\n") == 0; });
    QVERIFY(got.size() >= 4 && got.compare(got.size() - 4, 4, "END\n") == 0);

    // Whole lines, in order; dropped lines leave gaps, never fragments.
    const QList<QByteArray> lines = QByteArray::fromStdString(got).split('\n');
    QCOMPARE(lines.back(), QByteArray()); // ends with a terminator
    QCOMPARE(lines[lines.size() - 2], QByteArray("END"));
    int previous = -1;
    // The last two pieces, END and the empty one after the final terminator, were checked above
    // and are left out here.
    for (qsizetype i = 0; i + 2 < lines.size(); ++i) {
        const QByteArray& l = lines[i];
        QCOMPARE(l.size(), 99);
        QCOMPARE(l.mid(8), QByteArray(91, 'x'));
        QCOMPARE(l.at(7), ':');
        bool ok = false;
        const int n = l.left(7).toInt(&ok);
        QVERIFY(ok);
        // Numbers may jump where lines were dropped but must rise, so a line sent twice or out of
        // order fails.
        QVERIFY2(n > previous, l.left(8).constData());
        previous = n;
    }
    // Well over a thousand lines came through while some were dropped, so the run exercised both
    // sending from the queue and refusing.
    QVERIFY(lines.size() - 2 > 1000);
    QVERIFY(lines.size() - 2 < kLines);
    QCOMPARE(lines.front().left(8), QByteArray("0000000:"));
}

void TestClient::DescriptorsAreNotLost_data() {
    QTest::addColumn<int>("scenario");
    QTest::newRow("refused, then connected") << 0;
    QTest::newRow("closed by peer, then connected") << 1;
    QTest::newRow("50 connects and disconnects") << 2;
    QTest::newRow("refused, then destroyed") << 3;
}

void TestClient::DescriptorsAreNotLost() {
    QFETCH(int, scenario);
    loopback::Listener listener;
    const loopback::RefusingPort refusing;
    {
        // A first connection is made and ended before counting, so descriptors that the process
        // opens once and keeps are part of the baseline.
        TClientSocket warm(nullptr);
        Fd peer = Open(warm, listener);
    }
    loopback::Spin();
    const int before = loopback::OpenDescriptors();
    const std::size_t registered = ws::RegisteredCount();
    {
        TClientSocket c(nullptr);
        int closes = 0;
        c.OnClose = [&](TObject*, int) { ++closes; };
        auto refuse = [&] {
            c.Port = std::to_string(refusing.Port());
            QVERIFY_THROWS_EXCEPTION(ESocketError, c.SetConnected(true));
            QVERIFY(c.Sock() != INVALID_SOCKET);
            // One more than the baseline is the refused socket, which the component still holds.
            QCOMPARE(loopback::OpenDescriptors(), before + 1);
        };
        switch (scenario) {
        case 0: {
            refuse();
            Fd peer = Open(c, listener);
            QVERIFY(c.Connected());
            // Two more are the client's socket and the peer. A third would mean that the new
            // connect left the refused socket open.
            QCOMPARE(loopback::OpenDescriptors(), before + 2);
            break;
        }
        case 1: {
            Fd peer = Open(c, listener);
            peer.Reset();
            QTRY_COMPARE(closes, 1);
            // After the peer's close the component keeps its descriptor; the next connect has to
            // release it, which the count below checks.
            QVERIFY(c.Sock() != INVALID_SOCKET);
            peer = Open(c, listener);
            QVERIFY(c.Connected());
            QCOMPARE(loopback::OpenDescriptors(), before + 2);
            break;
        }
        case 2:
            for (int i = 0; i < 50; ++i) {
                // Both ends go in each round, the client's through SetConnected(false) and the
                // peer's with the Fd, so fifty rounds must add nothing.
                Fd peer = Open(c, listener);
                QVERIFY(peer.Valid());
                c.SetConnected(false);
            }
            break;
        default:
            refuse();
            break;
        }
    }
    // The client has been destroyed with the block above, so the counts that follow include what
    // its destructor released.
    loopback::Spin();
    QCOMPARE(loopback::OpenDescriptors(), before);
    QCOMPARE(ws::RegisteredCount(), registered);
}

void TestClient::HeldBytesFollowTheReader_data() {
    QTest::addColumn<int>("reader");
    QTest::addColumn<int>("reads"); // OnRead calls while the ten bytes come in one wake-up
    QTest::addColumn<QByteArray>("got");

    // The same list stands in the test function, and the column carries its values as plain int,
    // so the two must keep the same order.
    enum { kByte, kByteReading, kTwo, kStopAfter3, kDisconnectAfter3, kReassign };
    QTest::newRow("a byte each") << int(kByte) << 10 << QByteArray("0123456789");
    QTest::newRow("a byte each, Reading assigned")
        << int(kByteReading) << 10 << QByteArray("0123456789");
    QTest::newRow("two bytes each") << int(kTwo) << 5 << QByteArray("0123456789");
    // No receive, no further notification: the fourth call takes nothing.
    QTest::newRow("stops receiving after 3") << int(kStopAfter3) << 4 << QByteArray("012");
    QTest::newRow("disconnects after 3") << int(kDisconnectAfter3) << 3 << QByteArray("012");
    // The handler replaces OnRead on the way: the next byte goes to the new one.
    QTest::newRow("OnRead replaced after 3") << int(kReassign) << 10 << QByteArray("012345678A");
}

void TestClient::HeldBytesFollowTheReader() {
    QFETCH(int, reader);
    QFETCH(int, reads);
    QFETCH(QByteArray, got);
    enum { kByte, kByteReading, kTwo, kStopAfter3, kDisconnectAfter3, kReassign };
    loopback::Listener listener;
    TClientSocket c(nullptr);
    Fd peer = Open(c, listener);
    QVERIFY(peer.Valid());
    loopback::Spin(); // the connect's FD_WRITE

    int calls = 0, reading = 0;
    QByteArray taken;
    // Turns the last byte into A, so the expected text 012345678A proves that this handler was the
    // one that took it.
    TSock replaced = [&](TObject*, int) {
        ++calls;
        char ch;
        c.RecvBuf(&ch, 1);
        taken.push_back(ch == '9' ? 'A' : ch);
    };
    c.OnRead = [&](TObject*, int) {
        ++calls;
        // Returns without receiving. For the reader that stops, this is its fourth and last call;
        // for the one that disconnects, it would count a call that must not come.
        if ((reader == kStopAfter3 || reader == kDisconnectAfter3) && taken.size() == 3)
            return;
        char buf[2];
        const std::int32_t n = reader == kTwo ? 2 : 1;
        QCOMPARE(c.RecvBuf(buf, n), n);
        taken.append(buf, n);
        // Seven bytes have not been delivered at this point. They must be dropped with the
        // connection and not handed to OnRead afterwards.
        if (reader == kDisconnectAfter3 && taken.size() == 3)
            c.Disconnect();
        if (reader == kReassign && taken.size() == 3)
            c.OnRead = replaced; // destroys this handler: the last thing it does
    };
    if (reader == kByteReading)
        c.Reading = [&](std::int32_t n) { reading += n; };

    // All ten wait in the kernel before the loop turns: one receive takes them.
    QCOMPARE(::send(peer.Get(), "0123456789", 10, MSG_NOSIGNAL), 10);
    QTRY_COMPARE(loopback::KernelUnread(c.Sock()), 10);
    QTRY_COMPARE(calls, reads);
    loopback::Spin();
    // Repeated after more turns of the loop, since QTRY_COMPARE stops at the first match and would
    // miss an extra call.
    QCOMPARE(calls, reads);
    QCOMPARE(taken, got);
    QCOMPARE(reading, reader == kByteReading ? 10 : 0);
    QVERIFY(FReported.isEmpty());
    if (reader == kStopAfter3) {
        // A receive outside the notification re-enables it; the rest follows.
        char ch;
        // Returns the byte 3. With four bytes taken, the handler's stop at three no longer
        // applies, and it collects 4 to 9 by itself.
        QCOMPARE(c.RecvBuf(&ch, 1), 1);
        taken.push_back(ch);
        QTRY_COMPARE(taken, QByteArray("0123456789"));
    }
    if (reader == kDisconnectAfter3)
        QVERIFY(!c.Connected());
}

void TestClient::AsynchronousMatchesSynchronous_data() {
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
    QTest::newRow("port with trailing space")
        << "irc.test"
        << "%L " << loopback << false << "0,1,error:'%L ' is not a valid integer value" << true
        << false;
    QTest::newRow("refused") << "127.0.0.1"
                             << "%R" << -1 << false
                             << "0,1,error:Could not Connect\rWinsock Error : Connection refused"
                             << false << true;
    QTest::newRow("empty address")
        << ""
        << "%L" << -1 << false
        << "error:Invalid Address / port, Can't connect\rWinsock Error : No error occurd" << false
        << false;
}

void TestClient::AsynchronousMatchesSynchronous() {
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(int, resolver);
    QFETCH(bool, blocking);
    QFETCH(QString, events);
    QFETCH(bool, conversion);
    QFETCH(bool, allocates);
    loopback::Listener listener;
    const loopback::RefusingPort refusing;
    // Takes its text by value because replace() changes the string in place, and the fetched rows
    // are used again in the second round.
    auto fill = [&](QString t) {
        return t.replace(QLatin1String("%L"), QString::number(listener.Port()))
            .replace(QLatin1String("%R"), QString::number(refusing.Port()));
    };
    if (resolver >= 0) {
        ws::SetResolver([resolver](const std::string&) {
            // A result of 0 means not found, and the reason travels in the last error. It must
            // reach the message whether the look-up ran within the call or apart from it.
            if (resolver == 0)
                ws::WSASetLastError(ws::WSAHOST_NOT_FOUND);
            return std::uint32_t(resolver);
        });
    }
    const bool opens = events.endsWith(QLatin1String("open"));
    // Rows whose events do not begin with 0,1 fail before any look-up, so even the asynchronous
    // attempt has its result when SetConnected returns.
    const bool atOnce = !events.startsWith(QLatin1String("0,1"));

    // Both modes run the same row against the same expected text; the mode in front of the
    // compared strings shows which of them failed.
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
            // A synchronous failure arrives as an exception. It is written in the form that the
            // log's OnError uses, so one expected text serves both modes.
            log.items << QStringLiteral("error:") + Q(e.Message());
            log.conversion = dynamic_cast<const EConvertError*>(&e) != nullptr;
        }
        if (async && !atOnce) {
            // Connect returned after itResolving; the rest comes through the loop.
            QCOMPARE(mode + log.Text(), mode + QStringLiteral("0,1"));
            QVERIFY(c.Connecting());
            QTRY_VERIFY(!c.Connecting());
        }
        QCOMPARE(mode + log.Text(), mode + fill(events));
        QCOMPARE(log.conversion, conversion);
        QCOMPARE(c.Connected(), opens);
        QCOMPARE(c.Sock() != INVALID_SOCKET, allocates);
        QCOMPARE(ws::WSAGetLastError(), 0);
        Fd peer;
        if (opens) {
            peer = listener.Accept();
            QVERIFY(peer.Valid());
            // An asynchronous connect to a blocking client must still hand over a socket in
            // blocking mode at the end.
            QCOMPARE(::fcntl(c.Sock(), F_GETFL) & O_NONBLOCK, blocking ? 0 : O_NONBLOCK);
            // A blocking client is not registered for notifications, so the count rises by one for
            // the other kind alone.
            QCOMPARE(ws::RegisteredCount(), registered + (blocking ? 0 : 1));
            if (!blocking) {
                // Shows that reading is notified after either kind of connect, not just that the
                // descriptor is registered.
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

void TestClient::StalledLookUpIsAbandoned_data() {
    QTest::addColumn<int>("ending");
    QTest::newRow("Disconnect") << 0;
    QTest::newRow("Connected := False") << 1;
    QTest::newRow("destroyed") << 2;
    QTest::newRow("Connect to another address") << 3;
}

void TestClient::StalledLookUpIsAbandoned() {
    QFETCH(int, ending);
    loopback::Listener listener;
    const auto gate = InstallGate(htonl(INADDR_LOOPBACK));
    const GateGuard opener{gate};
    const int descriptors = loopback::OpenDescriptors();
    const std::size_t registered = ws::RegisteredCount();

    ConnectLog log;
    auto c = StartAsync(log, "irc.test", listener.Port());
    // Waits until the look-up is really inside the gate, so what follows abandons a running one
    // and not one that has yet to start.
    QTRY_COMPARE(gate->Entered(), 1);
    QVERIFY(LoopTurns());
    QVERIFY(c->Connecting());
    QVERIFY(!c->Connected());
    QCOMPARE(log.Text(), QStringLiteral("0,1"));

    QString expected = QStringLiteral("0,1");
    Fd peer;
    switch (ending) {
    case 0:
        c->Disconnect();
        break;
    case 1:
        c->SetConnected(false);
        break;
    case 2:
        c.reset();
        break;
    default:
        // The gate is still shut, so this connect has to finish without the resolver's answer and
        // without waiting for the old look-up.
        c->Address = "127.0.0.1";
        c->SetConnected(true);
        QTRY_VERIFY(c->Connected());
        peer = listener.Accept();
        QVERIFY(peer.Valid());
        expected += QStringLiteral(",0,1,2,open");
        break;
    }
    if (c && ending != 3) {
        QVERIFY(!c->Connecting());
        QCOMPARE(c->Sock(), INVALID_SOCKET);
    }
    QCOMPARE(log.Text(), expected);

    // The late answer changes nothing.
    gate->Open();
    QTRY_COMPARE(gate->Answered(), 1);
    // Time for a wrongly delivered answer to come through the loop; the log and the listener are
    // then checked for traces of it.
    QTest::qWait(50);
    QCOMPARE(log.Text(), expected);
    QVERIFY(!listener.Pending());
    // This client is still connected, so the descriptor and registration counts below cannot match
    // their starting values.
    if (ending == 3) {
        QVERIFY(c->Connected());
        return;
    }
    QCOMPARE(loopback::OpenDescriptors(), descriptors);
    QCOMPARE(ws::RegisteredCount(), registered);
    // The gate is open by now, so the same host name is answered at once. The destroyed client has
    // no second attempt to make.
    if (c) {
        // A second Connect after that works.
        c->SetConnected(true);
        QTRY_VERIFY(c->Connected());
        QCOMPARE(log.Text(), expected + QStringLiteral(",0,1,2,open"));
        QVERIFY(listener.Accept().Valid());
    }
    QVERIFY(FReported.isEmpty());
}

void TestClient::UnansweredConnectIsAbandoned_data() {
    QTest::addColumn<int>("ending");
    QTest::newRow("Disconnect") << 0;
    QTest::newRow("destroyed") << 1;
    QTest::newRow("Connect to a listener that answers") << 2;
}

void TestClient::UnansweredConnectIsAbandoned() {
    QFETCH(int, ending);
    const SynDropper dropper;
    if (!dropper.Full())
        QSKIP("the kernel here does not drop the SYNs of a full accept queue");
    loopback::Listener listener;
    const int descriptors = loopback::OpenDescriptors();
    const std::size_t registered = ws::RegisteredCount();

    ConnectLog log;
    auto c = StartAsync(log, "127.0.0.1", dropper.Port());
    QTRY_VERIFY(c->Sock() != INVALID_SOCKET); // the connect has begun
    // Read while the socket exists; after the attempt is abandoned the port is what finds the
    // half-open connection in the kernel's table.
    const std::uint16_t local = loopback::LocalPort(c->Sock());
    QCOMPARE(loopback::TcpStates(local, dropper.Port()), QList<QByteArray>{"02"}); // SYN_SENT
    QVERIFY(LoopTurns());
    // Time in which a connect wrongly taken as finished or failed would show in the log.
    QTest::qWait(200);
    QVERIFY(c->Connecting());
    QCOMPARE(log.Text(), QStringLiteral("0,1"));

    QString expected = QStringLiteral("0,1");
    Fd peer;
    switch (ending) {
    case 0:
        c->Disconnect();
        break;
    case 1:
        c.reset();
        break;
    default:
        c->Port = std::to_string(listener.Port());
        c->SetConnected(true);
        // The abandoned socket does not wait for the new look-up to end.
        QCOMPARE(loopback::TcpStates(local, dropper.Port()), QList<QByteArray>());
        QTRY_VERIFY(c->Connected());
        peer = listener.Accept();
        QVERIFY(peer.Valid());
        expected += QStringLiteral(",0,1,2,open");
        break;
    }
    // The connecting socket is gone at once.
    QCOMPARE(loopback::TcpStates(local, dropper.Port()), QList<QByteArray>());
    QTest::qWait(100);
    QCOMPARE(log.Text(), expected);
    // In the third case a working connection remains, so the counts rightly differ from those at
    // the start.
    if (ending != 2) {
        if (c) {
            QVERIFY(!c->Connecting());
            QCOMPARE(c->Sock(), INVALID_SOCKET);
        }
        QCOMPARE(loopback::OpenDescriptors(), descriptors);
        QCOMPARE(ws::RegisteredCount(), registered);
    }
    QVERIFY(FReported.isEmpty());
}

void TestClient::AsynchronousDeleteInsideHandler_data() {
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("refused");
    // The list also shows what must not follow a deletion: after info there is no open, and write
    // does not occur in any row.
    QTest::addColumn<QString>("calls"); // the handlers that ran
    QTest::newRow("OnError") << "error" << true << "error";
    QTest::newRow("OnInfo(itConnected)") << "info" << false << "info";
    QTest::newRow("OnOpen") << "open" << false << "info,open";
}

void TestClient::AsynchronousDeleteInsideHandler() {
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
        // Notes the call first and deletes in the chosen handler alone, so the log holds the
        // handlers that ran before the deletion too.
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
        // The earlier progress codes are passed over; logging them would put more than one info in
        // the list.
        if (code == itConnected)
            s->Kill(QStringLiteral("info"));
    };
    st.c->OnOpen = [s](TObject*, int) { s->Kill(QStringLiteral("open")); };
    st.c->OnError = [s](TObject*, const Exception&) { s->Kill(QStringLiteral("error")); };
    st.c->OnWrite = [s](TObject*, int) { s->Kill(QStringLiteral("write")); };
    st.c->Address = "127.0.0.1";
    st.c->Port = std::to_string(refused ? refusing.Port() : listener.Port());
    st.c->SetConnected(true);

    QTRY_VERIFY(!st.c);
    loopback::Spin();
    QCOMPARE(st.log.join(QLatin1Char(',')), calls);
    QCOMPARE(ws::RegisteredCount(), registered);
    // The connection was complete before the handler ran, so the listener can still accept it
    // although the client is gone.
    if (!refused) {
        // The component closed its connection as it went.
        const Fd peer = listener.Accept();
        QVERIFY(peer.Valid());
        QVERIFY(loopback::WaitFor(peer.Get(), POLLIN));
        char b;
        QVERIFY(::recv(peer.Get(), &b, 1, 0) <= 0);
    }
    // The accepted peer was closed at the end of the block above, so the count must be back where
    // it started in both cases.
    QCOMPARE(loopback::OpenDescriptors(), descriptors);
    QVERIFY(FReported.isEmpty());
}

void TestClient::AbandonedLookUpsAreBounded_data() {
    QTest::addColumn<bool>("oneName");
    QTest::newRow("500 times the same name") << true;
    QTest::newRow("500 names") << false;
}

// Start and Stop clicked over and over against a resolver that does not answer: the look-ups
// are bounded in threads, and each name is looked up once at a time.
void TestClient::AbandonedLookUpsAreBounded() {
    QFETCH(bool, oneName);
    loopback::Listener listener;
    const auto gate = InstallGate(htonl(INADDR_LOOPBACK));
    const GateGuard opener{gate};
    // Taken before the first look-up; the threads counted later are measured against it.
    const int threads = Threads();

    ConnectLog log;
    for (int i = 0; i < 500; ++i) {
        auto c = StartAsync(log, oneName ? AnsiString("irc.test") : "irc" + IntToStr(i) + ".test",
                            listener.Port());
        QCOMPARE(ws::LookUpThreads() <= ws::kLookUpThreads, true);
        // Abandons the attempt but not its look-up: with 500 names, 500 answers are counted below.
        c->Disconnect();
    }
    // Attempts for one name share a single look-up. With 500 names as many run as the limit
    // allows, and the others wait without a thread.
    const int running = oneName ? 1 : ws::kLookUpThreads;
    QTRY_COMPARE(gate->Entered(), running);
    QVERIFY(LoopTurns());
    // Repeated after the loop has turned, to show that no further look-up has slipped in while the
    // gate is shut.
    QCOMPARE(gate->Entered(), running);
    QCOMPARE(ws::LookUpThreads(), running);
    QVERIFY2(Threads() - threads <= running, qPrintable(QString::number(Threads() - threads)));

    // Answered at last: the ones that waited run in turn, never more at once, and nothing of
    // the abandoned attempts is told.
    gate->Open();
    QTRY_COMPARE_WITH_TIMEOUT(ws::LookUpThreads(), 0, 20000);
    // The waiting names are still looked up in the end, though no client wants the answers; the
    // shared name needs one look-up for its 500 attempts.
    QCOMPARE(gate->Answered(), oneName ? 1 : 500);
    QVERIFY(gate->MostInside() <= ws::kLookUpThreads);
    QTest::qWait(50);
    // The log holds the codes 0 and 1 of each attempt. An answer passed to an abandoned client
    // would add open or error.
    QVERIFY(!log.Text().contains(QStringLiteral("open")));
    QVERIFY(!log.Text().contains(QStringLiteral("error")));
    QVERIFY(!listener.Pending());

    // A look-up after them is answered as ever.
    auto c = StartAsync(log, "irc.test", listener.Port());
    QTRY_VERIFY(c->Connected());
    QVERIFY(listener.Accept().Valid());
    QVERIFY(FReported.isEmpty());
}

// Where no thread can be made the attempt fails with that error; the loop never resolves.
void TestClient::NoThreadForALookUp() {
    loopback::Listener listener;
    const auto gate = InstallGate(htonl(INADDR_LOOPBACK));
    const GateGuard opener{gate};
    // Open from the start: a look-up that wrongly ran would then pass and be counted in entered,
    // and could not block the loop.
    gate->Open();
    // This is the error that std::thread throws when the system has no thread to give. On Linux
    // its code equals that of an operation that would block, hence the expected text.
    ws::SetThreadStarter([](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    ConnectLog log;
    auto c = StartAsync(log, "irc.test", listener.Port());
    auto d = StartAsync(log, "irc2.test", listener.Port());
    // Two clients write three entries each into the one log: 0, 1 and an error.
    QTRY_COMPARE(log.items.size(), std::size_t(6));
    ws::SetThreadStarter(nullptr);
    const QString failed =
        QStringLiteral("error:Could not resolve hostname\rWinsock Error : Operation would block");
    // Both clients report 0 and 1 within their own SetConnected; the two errors follow later
    // through the loop, so they come last.
    QCOMPARE(log.Text(), QStringList({"0", "1", "0", "1", failed, failed}).join(QLatin1Char(',')));
    QCOMPARE(gate->Entered(), 0);
    QCOMPARE(ws::LookUpThreads(), 0);
    QVERIFY(!c->Connecting());

    // Threads to be had again: the next attempt resolves.
    c->SetConnected(true);
    // The failed attempt must leave nothing behind that blocks a new one for the same name on the
    // same client.
    QTRY_VERIFY(c->Connected());
    QVERIFY(listener.Accept().Valid());
    QVERIFY(FReported.isEmpty());
}

// Makes a main() with a QCoreApplication, so the tests have an event loop but need no display. The
// class is declared in this source file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestClient)
#include "tst_client.moc"
