// The ident server against real loopback clients. The server runs on the test's thread, so
// every wait goes through the event loop (QTRY_*), and clients read without blocking.

#include "ident/uIdentd.h"
#include "net/socket.h"
#include "platform/report.h"
#include "support/loopback.h"
#include "support/sanitized.h"

#include <QtTest>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace corvane;

namespace {

// A port that nothing listens on at the moment.
std::uint16_t FreePort() {
    const loopback::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    loopback::BindLoopback(fd.Get());
    return loopback::LocalPort(fd.Get());
}

// One loopback client of the ident port.
class Client {
public:
    Client() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    explicit Client(std::uint16_t port) : Client() { connectTo(port); }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Blocking: on loopback the kernel completes it without the server's help, as long as
    // the backlog has room.
    bool connectTo(std::uint16_t port) {
        if (!loopback::ConnectLoopback(fd, port)) {
            error = errno;
            return false;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return true;
    }

    // All of bytes, waiting (through the event loop) while the socket's buffer is full.
    bool send(const QByteArray& bytes) {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.constData() + done, std::size_t(bytes.size() - done),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += n;
            } else if (errno == EAGAIN) {
                if (!QTest::qWaitFor([this] { return writable(); }, 5000))
                    return false;
            } else if (errno != EINTR) {
                return false;
            }
        }
        return true;
    }

    // Everything received so far.
    const QByteArray& received() {
        drain();
        return data;
    }
    bool closedByPeer() {
        drain();
        return peerClosed;
    }
    // An orderly close, or a reset when abortive.
    void close(bool abortive = false) {
        if (fd < 0)
            return;
        if (abortive) {
            const linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
        fd = -1;
    }

    int fd;
    int error = 0;

private:
    bool writable() const {
        pollfd p{fd, POLLOUT, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    void drain() {
        char buf[4096];
        while (fd >= 0 && !peerClosed) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                data.append(buf, n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                peerClosed = true;
            } else if (errno == EAGAIN) {
                return;
            }
        }
    }

    QByteArray data;
    bool peerClosed = false;
};

// Every send(2) of the process, with its descriptor: the server's replies are checked call by
// call. Off while a client thread runs a flood: the record is the test thread's alone.
std::vector<std::pair<int, QByteArray>> gSends;
std::atomic<bool> gRecordSends{true};

QByteArrayList SendsOn(int fd) {
    QByteArrayList out;
    for (const auto& [sock, bytes] : gSends)
        if (sock == fd)
            out << bytes;
    return out;
}

struct Request {
    QByteArray portPair, ip, reply;
    bool replyAlreadySent = false;
};

// Runs the event loop until done() holds, at most timeoutMs. Unlike qWaitFor it never sleeps,
// so the server on this thread keeps pace with clients on another.
bool ServeUntil(const std::function<bool()>& done, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake; // makes the loop come back to look at done()
    wake.start(5);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Connections opened at a time, each then answered once, no more than the server's listen
// backlog: a connect that finds it full waits out a dropped SYN.
constexpr int kConnectBatch = 5;

// Holds count idle connections to port in a child process, so that this one spends a single
// descriptor on each; they open batch at a time. The child makes system calls only: the
// parent may have threads.
class IdleHolder {
public:
    IdleHolder(std::uint16_t port, int count, int batch) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (::pipe2(release, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        FPid = ::fork();
        if (FPid == 0)
            Hold(port, count, batch, ready[1], release[0]);
        ::close(ready[1]);
        ::close(release[0]);
        FReady = ready[0];
        FRelease = release[1];
    }
    ~IdleHolder() { Release(); }
    IdleHolder(const IdleHolder&) = delete;
    IdleHolder& operator=(const IdleHolder&) = delete;

    // 'R' once every connection is open and answered, 'F' when one was not, 0 meanwhile.
    char State() {
        pollfd p{FReady, POLLIN, 0};
        if (FState == 0 && FPid <= 0)
            FState = 'F';
        if (FState == 0 && ::poll(&p, 1, 0) == 1 && ::read(FReady, &FState, 1) != 1)
            FState = 'F';
        return FState;
    }

    // Ends the child, which closes the connections.
    void Release() {
        for (int* fd : {&FReady, &FRelease}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
        FPid = -1;
    }

private:
    [[noreturn]] static void Hold(std::uint16_t port, int count, int batch, int ready,
                                  int release) {
        // Its copies of the parent's descriptors would keep the parent's sockets open.
        const unsigned lo = unsigned(std::min(ready, release));
        const unsigned hi = unsigned(std::max(ready, release));
        ::close_range(3, lo - 1, 0);
        ::close_range(lo + 1, hi - 1, 0);
        ::close_range(hi + 1, ~0U, 0);
        char state = 'R';
        int fds[kMaxBatch];
        batch = std::min(batch, kMaxBatch);
        for (int opened = 0; opened < count && state == 'R';) {
            int n = 0;
            for (; n < batch && opened < count; ++n, ++opened) {
                fds[n] = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fds[n] < 0 || !loopback::ConnectLoopback(fds[n], port)) {
                    state = 'F';
                    break;
                }
            }
            for (int i = 0; i < n && state == 'R'; ++i)
                if (!Ask(fds[i]))
                    state = 'F';
            for (int i = 0; i < n && state == 'R'; ++i)
                if (!Answered(fds[i]))
                    state = 'F';
        }
        [[maybe_unused]] const ssize_t w = ::write(ready, &state, 1);
        char c;
        while (::read(release, &c, 1) < 0 && errno == EINTR) {
        } // until the parent lets go or ends
        ::_exit(0);
    }

    static constexpr int kMaxBatch = 1024;
    static constexpr char kQuery[] = "1, 113\r\n";
    static constexpr char kReply[] = "1, 113 : USERID : UNIX : ALICE\r\n";

    static bool Ask(int fd) {
        const timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return ::send(fd, kQuery, sizeof kQuery - 1, MSG_NOSIGNAL) == ssize_t(sizeof kQuery - 1);
    }

    static bool Answered(int fd) {
        char got[sizeof kReply];
        std::size_t have = 0;
        while (have < sizeof kReply - 1) {
            const ssize_t n = ::recv(fd, got + have, sizeof kReply - 1 - have, 0);
            if (n <= 0)
                return false;
            have += std::size_t(n);
        }
        return std::memcmp(got, kReply, sizeof kReply - 1) == 0;
    }

    pid_t FPid = -1;
    int FReady = -1;
    int FRelease = -1;
    char FState = 0;
};

// A flood of queries on a few connections, from a thread of its own with blocking sockets so
// that the server's thread is the one measured: each round a batch of queries on every
// connection, then every reply, each checked against its query.
class Flood {
public:
    Flood(std::uint16_t port, int connections)
        : FPort(port), FConnections(connections), FThread([this] { Run(); }) {}
    ~Flood() {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // Ends the flood after its round; the connections close when the thread ends.
    void Stop() { FStop = true; }

    std::atomic<bool> Ready{false}; // every connection open and answered once
    std::atomic<bool> Done{false};  // the flood has ended, or failed
    std::atomic<long> Answered{0};
    std::atomic<long> Wrong{0}; // reply lines that are not the reply to their query

    std::string Failure() {
        const std::lock_guard lock(FMutex);
        return FFailure;
    }

private:
    static constexpr int kQueries = 64; // per connection and round

    bool Fail(const char* what) {
        const std::lock_guard lock(FMutex);
        if (FFailure.empty())
            FFailure = std::string(what) + ", errno " + std::to_string(errno);
        return false;
    }

    bool Send(int fd, const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0)
                done += std::size_t(n);
            else if (errno != EINTR)
                return Fail("send");
        }
        return true;
    }

    bool Read(int fd, const std::vector<std::string>& expected) {
        std::string got;
        char buf[16384];
        for (std::size_t next = 0; next < expected.size();) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return Fail(n == 0 ? "closed by the server" : "no reply within 5 s");
            got.append(buf, std::size_t(n));
            for (std::size_t end; next < expected.size() && (end = got.find('\n')) != got.npos;
                 ++next) {
                Wrong += got.compare(0, end + 1, expected[next]) != 0;
                ++Answered;
                got.erase(0, end + 1);
            }
        }
        return true;
    }

    // queries on each of fds from first on, then their replies.
    bool Round(const std::vector<loopback::Fd>& fds, std::size_t first, int queries) {
        std::vector<std::vector<std::string>> expected(fds.size() - first);
        for (std::size_t i = first; i < fds.size(); ++i) {
            std::string bytes;
            for (int q = 0; q < queries; ++q) {
                const std::string query = std::to_string(++FSerial % 65536) + " , 6667";
                bytes += query + "\r\n";
                expected[i - first].push_back(query + " : USERID : UNIX : ALICE\r\n");
            }
            if (!Send(fds[i].Get(), bytes))
                return false;
        }
        for (std::size_t i = first; i < fds.size(); ++i)
            if (!Read(fds[i].Get(), expected[i - first]))
                return false;
        return true;
    }

    void Run() {
        std::vector<loopback::Fd> fds;
        bool ok = true;
        while (ok && int(fds.size()) < FConnections) {
            const std::size_t first = fds.size();
            while (ok && int(fds.size()) < FConnections && fds.size() - first < kConnectBatch) {
                fds.push_back(loopback::ConnectTo(FPort));
                const timeval limit{5, 0};
                ok = fds.back().Valid() || Fail("connect");
                ::setsockopt(fds.back().Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            }
            ok = ok && Round(fds, first, 1);
        }
        Ready = ok;
        while (ok && !FStop)
            ok = Round(fds, 0, kQueries);
        Done = true;
    }

    const std::uint16_t FPort;
    const int FConnections;
    long FSerial = 0;
    std::atomic<bool> FStop{false};
    std::mutex FMutex;
    std::string FFailure;
    std::thread FThread; // last: it starts once the rest is in place
};

// A crowd of count connections from a child process, all opened at once, each sending
// payload and reading until a line or the close. With hold, an answered connection stays
// open until the crowd ends. The child makes system calls only.
class Crowd {
public:
    struct Outcome {
        int answered = 0;   // a whole line came back
        int closed = 0;     // closed (or reset) without a line
        int unfinished = 0; // neither within the deadline
    };

    Crowd(std::uint16_t port, int count, const char* payload, std::size_t size, bool hold = false) {
        int result[2];
        if (count > kMax || ::pipe2(result, O_CLOEXEC) != 0)
            return;
        FPid = ::fork();
        if (FPid == 0) {
            ::close(result[0]);
            Run(port, count, payload, size, hold, result[1]);
        }
        ::close(result[1]);
        FResult = result[0];
    }
    ~Crowd() {
        if (FResult >= 0)
            ::close(FResult);
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    bool Done() {
        if (!FDone && FPid > 0 && loopback::WaitFor(FResult, POLLIN, 0))
            FDone = ::read(FResult, &FOutcome, sizeof FOutcome) == ssize_t(sizeof FOutcome);
        return FDone || FPid <= 0;
    }
    const Outcome& Result() const { return FOutcome; }

private:
    static constexpr int kMax = 4000;

    [[noreturn]] static void Run(std::uint16_t port, int count, const char* payload,
                                 std::size_t size, bool hold, int result) {
        static int fds[kMax];
        static std::size_t sent[kMax];
        static char state[kMax]; // 0 under way, 'a' answered, 'c' closed
        static pollfd polls[kMax];
        static int index[kMax];
        Outcome out;
        for (int i = 0; i < count; ++i) {
            fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fds[i] < 0 || (::connect(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
                               errno != EINPROGRESS))
                state[i] = 'c';
        }
        timespec start{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            int n = 0;
            for (int i = 0; i < count; ++i) {
                if (state[i] != 0)
                    continue;
                polls[n] = {fds[i], short(POLLIN | (sent[i] < size ? POLLOUT : 0)), 0};
                index[n++] = i;
            }
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            if (n == 0 || now.tv_sec - start.tv_sec > 30)
                break;
            if (::poll(polls, nfds_t(n), 100) <= 0)
                continue;
            for (int k = 0; k < n; ++k) {
                const int i = index[k];
                if (polls[k].revents & POLLOUT) {
                    const ssize_t w =
                        ::send(fds[i], payload + sent[i], size - sent[i], MSG_NOSIGNAL);
                    if (w > 0)
                        sent[i] += std::size_t(w);
                    else if (errno != EAGAIN && errno != EINTR)
                        state[i] = 'c';
                }
                if (state[i] == 0 && (polls[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                    char buf[4096];
                    const ssize_t r = ::recv(fds[i], buf, sizeof buf, 0);
                    if (r > 0 && std::memchr(buf, '\n', std::size_t(r)))
                        state[i] = 'a';
                    else if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
                        state[i] = 'c';
                }
                if (state[i] == 'c' || (state[i] == 'a' && !hold))
                    ::close(fds[i]);
            }
        }
        for (int i = 0; i < count; ++i) {
            out.answered += state[i] == 'a';
            out.closed += state[i] == 'c';
            out.unfinished += state[i] == 0;
        }
        [[maybe_unused]] const ssize_t w = ::write(result, &out, sizeof out);
        char c;
        while (hold && ::read(result, &c, 1) != 0) {
        } // the held ones stay open until the parent ends the crowd
        ::_exit(0);
    }

    pid_t FPid = -1;
    int FResult = -1;
    bool FDone = false;
    Outcome FOutcome;
};

// Resident memory of this process.
long ResidentBytes() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

} // namespace

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
    using Send = ssize_t (*)(int, const void*, size_t, int);
    static const Send real = reinterpret_cast<Send>(::dlsym(RTLD_NEXT, "send"));
    const ssize_t n = real(fd, buf, len, flags);
    if (n > 0 && gRecordSends)
        gSends.emplace_back(fd, QByteArray(static_cast<const char*>(buf), n));
    return n;
}

class tst_Identd : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TIdentd> identd;
    std::vector<Request> requests;
    QStringList reported;
    // The client whose socket the request handler peeks at, to see whether the reply is out.
    Client* watched = nullptr;

    std::uint16_t listeningPort() const { return loopback::LocalPort(identd->Socket()->Sock()); }

    std::size_t sessions() const { return identd->Sessions().size(); }

    static QByteArray lineOf(TSession* s) { return QByteArray::fromStdString(s->Line); }

    void startServer(const char* system = "UNIX", const char* user = "alice") {
        identd = std::make_unique<TIdentd>(nullptr);
        identd->System = system;
        identd->UserID = user;
        identd->OnRequest = [this](const AnsiString& PortPair, const AnsiString& IP,
                                   const AnsiString& Reply) {
            Request r{QByteArray::fromStdString(PortPair), QByteArray::fromStdString(IP),
                      QByteArray::fromStdString(Reply)};
            if (watched) {
                char buf[4096];
                r.replyAlreadySent =
                    ::recv(watched->fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT) > 0;
            }
            requests.push_back(r);
        };
        identd->SetPort(0); // an ephemeral port
        identd->SetEnabled(true);
        QVERIFY(identd->Enabled());
        QVERIFY(listeningPort() != 0);
    }

private slots:
    void initTestCase() {
        SetExceptionReporter([this](const AnsiString& m) { reported << ToQ(m); });
    }
    void cleanupTestCase() { SetExceptionReporter({}); }

    void init() {
        gRecordSends = true;
        gSends.clear();
        requests.clear();
        reported.clear();
        watched = nullptr;
        startServer();
    }

    void cleanup() {
        identd.reset();
        QVERIFY2(reported.isEmpty(), qPrintable(reported.join(QLatin1Char('|'))));
    }

    void replies_data() {
        QTest::addColumn<QByteArray>("system");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArrayList>("lines"); // the request lines as reported
        QTest::addColumn<QByteArray>("reply");

        QTest::newRow("comma space")
            << QByteArray("UNIX") << QByteArray("alice") << QByteArray("42930, 16670\r\n")
            << QByteArrayList{"42930, 16670"}
            << QByteArray("42930, 16670 : USERID : UNIX : ALICE\r\n");
        QTest::newRow("no space") << QByteArray("UNIX") << QByteArray("alice")
                                  << QByteArray("46916,16680\r\n") << QByteArrayList{"46916,16680"}
                                  << QByteArray("46916,16680 : USERID : UNIX : ALICE\r\n");
        QTest::newRow("spaces both sides")
            << QByteArray("UNIX") << QByteArray("alice") << QByteArray("60888 , 16660\r\n")
            << QByteArrayList{"60888 , 16660"}
            << QByteArray("60888 , 16660 : USERID : UNIX : ALICE\r\n");
        QTest::newRow("LF only") << QByteArray("UNIX") << QByteArray("alice")
                                 << QByteArray("6193, 23\n") << QByteArrayList{"6193, 23"}
                                 << QByteArray("6193, 23 : USERID : UNIX : ALICE\r\n");
        QTest::newRow("CR inside and alone")
            << QByteArray("UNIX") << QByteArray("alice") << QByteArray("61\r93,\r 23\r1\r\n")
            << QByteArrayList{"6193, 231"} << QByteArray("6193, 231 : USERID : UNIX : ALICE\r\n");
        QTest::newRow("empty line")
            << QByteArray("UNIX") << QByteArray("alice") << QByteArray("\r\n") << QByteArrayList{""}
            << QByteArray(" : USERID : UNIX : ALICE\r\n");
        QTest::newRow("lower-case names, other bytes kept")
            << QByteArray("unix") << QByteArray("bob_z-9\xe9[a]") << QByteArray("1, 2\r\n")
            << QByteArrayList{"1, 2"} << QByteArray("1, 2 : USERID : UNIX : BOB_Z-9\xe9[A]\r\n");
        QTest::newRow("empty UserID")
            << QByteArray("UNIX") << QByteArray("") << QByteArray("6193, 23\r\n")
            << QByteArrayList{"6193, 23"} << QByteArray("6193, 23 : USERID : UNIX : \r\n");
        QTest::newRow("two lines in one segment")
            << QByteArray("UNIX") << QByteArray("alice") << QByteArray("1, 2\r\n3 , 4\n")
            << QByteArrayList{"1, 2", "3 , 4"}
            << QByteArray("1, 2 : USERID : UNIX : ALICE\r\n3 , 4 : USERID : UNIX : ALICE\r\n");
        QTest::newRow("request content not checked")
            << QByteArray("UNIX") << QByteArray("alice") << QByteArray("hello\t\x01world\n")
            << QByteArrayList{"hello\t\x01world"}
            << QByteArray("hello\t\x01world : USERID : UNIX : ALICE\r\n");
    }

    void replies() {
        QFETCH(QByteArray, system);
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, sent);
        QFETCH(QByteArrayList, lines);
        QFETCH(QByteArray, reply);
        identd->System = system.toStdString();
        identd->UserID = user.toStdString();

        Client c(listeningPort());
        QVERIFY(c.send(sent));
        QTRY_COMPARE(c.received(), reply);
        // Each reply line in a send of its own, since IRC servers read it with one receive.
        QByteArrayList lineSends;
        for (const QByteArray& l : reply.split('\n'))
            if (!l.isEmpty())
                lineSends << l + '\n';
        QCOMPARE(SendsOn(identd->Sessions()[0]->Sock), lineSends);

        QCOMPARE(requests.size(), std::size_t(lines.size()));
        const QByteArrayList replyLines = reply.split('\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            QCOMPARE(requests[i].portPair, lines[i]);
            QCOMPARE(requests[i].reply + "\r", replyLines[i]);
        }
        // The connection stays open for further lines.
        QVERIFY(!c.closedByPeer());
        QCOMPARE(sessions(), std::size_t(1));
        QCOMPARE(lineOf(identd->Sessions()[0]), QByteArray());
    }

    void requestEvent() {
        Client a(listeningPort());
        QTRY_COMPARE(sessions(), std::size_t(1));
        Client b(listeningPort());
        QTRY_COMPARE(sessions(), std::size_t(2));

        watched = &a;
        QVERIFY(a.send("100, 113\r\n"));
        QTRY_COMPARE(requests.size(), std::size_t(1));
        watched = &b;
        QVERIFY(b.send("200 , 113\n"));
        QTRY_COMPARE(requests.size(), std::size_t(2));
        watched = &a;
        QVERIFY(a.send("300,113\r\n"));
        QTRY_COMPARE(requests.size(), std::size_t(3));

        const char* expected[][2] = {{"100, 113", "100, 113 : USERID : UNIX : ALICE"},
                                     {"200 , 113", "200 , 113 : USERID : UNIX : ALICE"},
                                     {"300,113", "300,113 : USERID : UNIX : ALICE"}};
        for (std::size_t i = 0; i < 3; ++i) {
            QCOMPARE(requests[i].portPair, QByteArray(expected[i][0]));
            QCOMPARE(requests[i].ip, QByteArray("127.0.0.1"));
            QCOMPARE(requests[i].reply, QByteArray(expected[i][1]));
            QVERIFY2(requests[i].replyAlreadySent, "the event fired before the reply went out");
        }
    }

    // One dual-stack listener: a query over ::1 is answered and logged by its IPv6 address as
    // text, beside one over IPv4, logged dotted as before.
    void bothFamilies() {
        Client v4(listeningPort());
        loopback::Fd v6 = loopback::ConnectTo6(listeningPort());
        QVERIFY(v6.Valid());
        QTRY_COMPARE(sessions(), std::size_t(2));
        const QByteArray query = "6193, 23\r\n";
        QCOMPARE(::send(v6.Get(), query.constData(), std::size_t(query.size()), MSG_NOSIGNAL),
                 ssize_t(query.size()));
        QTRY_COMPARE(requests.size(), std::size_t(1));
        QVERIFY(v4.send("6194, 23\r\n"));
        QTRY_COMPARE(requests.size(), std::size_t(2));

        QCOMPARE(requests[0].portPair, QByteArray("6193, 23"));
        QCOMPARE(requests[0].ip, QByteArray("::1"));
        QCOMPARE(requests[1].ip, QByteArray("127.0.0.1"));
        const std::string reply = "6193, 23 : USERID : UNIX : ALICE\r\n";
        QCOMPARE(loopback::ReadExactly(v6.Get(), reply.size()), reply);
        QTRY_COMPARE(v4.received(), QByteArray("6194, 23 : USERID : UNIX : ALICE\r\n"));
    }

    void interleavedClients() {
        Client a(listeningPort());
        Client b(listeningPort());
        QTRY_COMPARE(sessions(), std::size_t(2));
        TSession* sa = identd->Sessions()[0];
        TSession* sb = identd->Sessions()[1];

        QVERIFY(a.send("1, "));
        QTRY_COMPARE(lineOf(sa), QByteArray("1, "));
        QVERIFY(b.send("2, "));
        QTRY_COMPARE(lineOf(sb), QByteArray("2, "));
        QVERIFY(a.send("3\r\n"));
        QVERIFY(b.send("4\n"));

        QTRY_COMPARE(a.received(), QByteArray("1, 3 : USERID : UNIX : ALICE\r\n"));
        QTRY_COMPARE(b.received(), QByteArray("2, 4 : USERID : UNIX : ALICE\r\n"));
        QCOMPARE(requests.size(), std::size_t(2));
    }

    // A connection that sends many queries at once does not keep another waiting behind them
    // all: the other is answered after a turn's share of them, and each of both is answered once,
    // in order, across the pauses.
    void floodingNeighbour() {
        Client flood(listeningPort());
        Client one(listeningPort());
        QTRY_COMPARE(sessions(), std::size_t(2));
        constexpr int kQueries = 2000;
        QByteArray queries, replies;
        for (int i = 0; i < kQueries; ++i) {
            const QByteArray q = QByteArray::number(1000 + i) + ", 113";
            queries += q + "\r\n";
            replies += q + " : USERID : UNIX : ALICE\r\n";
        }
        // Both are in the kernel before the server's next look.
        QVERIFY(flood.send(queries));
        QVERIFY(one.send("7, 8\r\n"));
        QTRY_COMPARE(requests.size(), std::size_t(kQueries + 1));
        const auto at = std::find_if(requests.begin(), requests.end(),
                                     [](const Request& r) { return r.portPair == "7, 8"; });
        QVERIFY(at != requests.end());
        QVERIFY2(at - requests.begin() < kQueries / 4,
                 qPrintable(QString::number(at - requests.begin())));
        QTRY_COMPARE(one.received(), QByteArray("7, 8 : USERID : UNIX : ALICE\r\n"));
        QTRY_COMPARE(flood.received().size(), replies.size());
        QCOMPARE(flood.received(), replies);
    }

    void lineCutOffByClose_data() {
        QTest::addColumn<bool>("abortive");
        QTest::newRow("orderly close") << false;
        QTest::newRow("reset") << true;
    }

    void lineCutOffByClose() {
        QFETCH(bool, abortive);
        Client keep(listeningPort());
        Client c(listeningPort());
        QTRY_COMPARE(sessions(), std::size_t(2));
        TSession* s = identd->Sessions()[1];
        QVERIFY(c.send("6193, 23\r"));
        QTRY_COMPARE(lineOf(s), QByteArray("6193, 23"));
        c.close(abortive);

        QTRY_COMPARE(sessions(), std::size_t(1));
        QVERIFY(requests.empty());
        // The other connection is untouched.
        QVERIFY(keep.send("1, 2\n"));
        QTRY_COMPARE(keep.received(), QByteArray("1, 2 : USERID : UNIX : ALICE\r\n"));
    }

    void lineBound_data() {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("answered");
        const QByteArray max(1024, 'x');
        QTest::newRow("1024 bytes, LF") << max + "\n" << true;
        QTest::newRow("1024 bytes, CR LF") << max + "\r\n" << true;
        QTest::newRow("1024 bytes with CRs between") << QByteArray(500, '\r') + max + "\r\n"
                                                     << true;
        QTest::newRow("1025 bytes") << max + "x" << false;
        QTest::newRow("1025 bytes, LF") << max + "x\n" << false;
        QTest::newRow("a flood") << QByteArray(200000, 'y') << false;
    }

    void lineBound() {
        QFETCH(QByteArray, sent);
        QFETCH(bool, answered);
        Client other(listeningPort());
        Client c(listeningPort());
        QTRY_COMPARE(sessions(), std::size_t(2));

        const bool allSent = c.send(sent);
        if (answered) {
            const QByteArray line = QByteArray(sent).replace("\r", "").replace("\n", "");
            QVERIFY(allSent);
            QTRY_COMPARE(c.received(), line + " : USERID : UNIX : ALICE\r\n");
            QCOMPARE(requests.size(), std::size_t(1));
            QCOMPARE(sessions(), std::size_t(2));
            return;
        }
        QTRY_VERIFY(c.closedByPeer());
        // The error reply, unless the close met bytes still coming and reset the connection.
        const QByteArray error = QByteArray(TIdentd::kErrorReply) + "\r\n";
        if (sent.size() < 4096)
            QCOMPARE(c.received(), error);
        else
            QVERIFY2(c.received().isEmpty() || c.received() == error, c.received().constData());
        QCOMPARE(sessions(), std::size_t(1));
        QVERIFY(requests.empty());

        // No stray close of that handle follows: neither the other connection nor a new one,
        // which may get the same descriptor number, is harmed.
        Client next(listeningPort());
        QTRY_COMPARE(sessions(), std::size_t(2));
        QVERIFY(next.send("5, 6\n"));
        QVERIFY(other.send("7, 8\n"));
        QTRY_COMPARE(next.received(), QByteArray("5, 6 : USERID : UNIX : ALICE\r\n"));
        QTRY_COMPARE(other.received(), QByteArray("7, 8 : USERID : UNIX : ALICE\r\n"));
        QVERIFY(!next.closedByPeer());
        QVERIFY(!other.closedByPeer());
    }

    // Past the bound a newcomer closes the connection quiet longest, once it has been quiet
    // long enough; while all are busy the newcomer waits and is answered when one ends.
    void sessionBound_data() {
        QTest::addColumn<bool>("quietOnes");
        QTest::newRow("the quietest closed") << true;
        QTest::newRow("all busy: the newcomer waits") << false;
    }

    void sessionBound() {
        QFETCH(bool, quietOnes);
        identd->EvictAfter = quietOnes ? std::chrono::milliseconds(0) : std::chrono::hours(1);
        const std::uint16_t port = listeningPort();
        std::vector<std::unique_ptr<Client>> open;
        for (std::size_t i = 0; i < TIdentd::kMaxSessions; ++i) {
            open.push_back(std::make_unique<Client>(port));
            QTRY_COMPARE(sessions(), i + 1);
        }
        // The first one speaks: the second is now the quietest.
        QVERIFY(open[0]->send("1, 2\r\n"));
        QTRY_VERIFY(!open[0]->received().isEmpty());

        Client newcomer(port);
        QVERIFY(newcomer.send("3, 4\r\n"));
        const QByteArray reply("3, 4 : USERID : UNIX : ALICE\r\n");
        if (quietOnes) {
            QTRY_COMPARE(newcomer.received(), reply);
            QVERIFY(open[1]->closedByPeer());
            QVERIFY(!open[0]->closedByPeer());
            QVERIFY(!open[2]->closedByPeer());
        } else {
            // An answer on an admitted connection: the loop has seen the newcomer by then.
            QVERIFY(open[0]->send("5, 6\r\n"));
            QTRY_COMPARE(open[0]->received().count('\n'), 2);
            QCOMPARE(newcomer.received(), QByteArray());
            for (const auto& c : open)
                QVERIFY(!c->closedByPeer());
            open[7]->close();
            QTRY_COMPARE(newcomer.received(), reply);
        }
        QCOMPARE(sessions(), TIdentd::kMaxSessions);
    }

    void idleClosed_data() {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("silent") << QByteArray();
        QTest::newRow("half a line") << QByteArray("6193, ");
        QTest::newRow("answered, then silent") << QByteArray("6193, 23\r\n");
    }

    void idleClosed() {
        QFETCH(QByteArray, sent);
        identd->IdleTimeout = std::chrono::milliseconds(200);
        Client c(listeningPort());
        QTRY_COMPARE(sessions(), std::size_t(1));
        if (!sent.isEmpty())
            QVERIFY(c.send(sent));
        QTRY_VERIFY_WITH_TIMEOUT(c.closedByPeer(), 5000);
        QCOMPARE(sessions(), std::size_t(0));
        QCOMPARE(requests.size(), std::size_t(sent.endsWith('\n') ? 1 : 0));

        Client next(listeningPort());
        QVERIFY(next.send("1, 2\n"));
        QTRY_COMPARE(next.received(), QByteArray("1, 2 : USERID : UNIX : ALICE\r\n"));
    }

    // A crowd at once: the kernel's backlog holds what the server has not taken yet, and
    // every query is answered, past the bound on connections too.
    void crowdAllAnswered() {
        loopback::RaiseDescriptorLimit();
        gRecordSends = false;
        constexpr int kClients = 1000;
        static const char kQuery[] = "6193, 23\r\n";
        Crowd crowd(listeningPort(), kClients, kQuery, sizeof kQuery - 1);
        QVERIFY2(ServeUntil([&] { return crowd.Done(); }, 40000), "the crowd did not finish");
        QCOMPARE(crowd.Result().answered, kClients);
        QCOMPARE(requests.size(), std::size_t(kClients));
        QTRY_COMPARE(sessions(), std::size_t(0));
    }

    // Connections that each send 64 KiB: a query and CR bytes, which the line leaves out, so
    // each stays open once answered, or runs into the bound with no line end. Their bytes are
    // given back once handed out, while the connections last and after they close.
    void floodOf64KiBBounded_data() {
        QTest::addColumn<bool>("lineEnd");
        QTest::newRow("a query, then CR bytes") << true;
        QTest::newRow("no line end") << false;
    }

    void floodOf64KiBBounded() {
        QFETCH(bool, lineEnd);
        loopback::RaiseDescriptorLimit();
        gRecordSends = false;
        identd->EvictAfter = std::chrono::milliseconds(100);
        constexpr int kClients = 3000;
        constexpr int kWarm = 50;
        std::string bytes = lineEnd ? std::string("6193, 23\r\n") : std::string();
        bytes.resize(64 * 1024, lineEnd ? '\r' : 'z');
        // The first connections make the layer's own lasting allocations.
        {
            Crowd warm(listeningPort(), kWarm, bytes.data(), bytes.size());
            QVERIFY(ServeUntil([&] { return warm.Done(); }, 40000));
        }
        QTRY_COMPARE(sessions(), std::size_t(0));
        const long before = ResidentBytes();
        long peak = before;
        {
            Crowd crowd(listeningPort(), kClients, bytes.data(), bytes.size(), true);
            QVERIFY2(ServeUntil(
                         [&] {
                             peak = std::max(peak, ResidentBytes());
                             return crowd.Done();
                         },
                         60000),
                     "the crowd did not finish");
            QCOMPARE(crowd.Result().unfinished, 0);
            // A line back is the reply, or the error reply before the close.
            QCOMPARE(crowd.Result().answered + crowd.Result().closed, kClients);
            QCOMPARE(sessions(), lineEnd ? TIdentd::kMaxSessions : 0);
        }
        QTRY_COMPARE(sessions(), std::size_t(0));
        const long after = ResidentBytes();
        constexpr long kMiB = 1024 * 1024;
        qInfo("resident: %ld MiB before, %ld MiB at most, %ld MiB after", before / kMiB,
              peak / kMiB, after / kMiB);
        if (!kSanitized) {
            QVERIFY2(peak - before < 8 * kMiB, qPrintable(QString::number((peak - before) / kMiB)));
            QVERIFY2(after - before < 4 * kMiB,
                     qPrintable(QString::number((after - before) / kMiB)));
        }
        QCOMPARE(requests.size(), std::size_t(lineEnd ? kClients + kWarm : 0));
    }

    void stopWithOpenConnection() {
        const std::uint16_t port = listeningPort();
        Client open(port);
        QTRY_COMPARE(sessions(), std::size_t(1));

        identd->SetEnabled(false);
        QVERIFY(!identd->Enabled());
        Client refused;
        QVERIFY(!refused.connectTo(port));
        QCOMPARE(refused.error, ECONNREFUSED);

        QVERIFY(open.send("6193, 23\r\n"));
        QTRY_COMPARE(open.received(), QByteArray("6193, 23 : USERID : UNIX : ALICE\r\n"));
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(requests[0].portPair, QByteArray("6193, 23"));

        // The connection stays across a later start and is still served.
        identd->SetEnabled(true);
        QCOMPARE(sessions(), std::size_t(1));
        QVERIFY(open.send("1, 2\n"));
        QTRY_COMPARE(requests.size(), std::size_t(2));
        open.close();
        QTRY_COMPARE(sessions(), std::size_t(0));
    }

    void portMoves() {
        const std::uint16_t first = listeningPort();
        const std::uint16_t second = FreePort();
        identd->SetPort(second);
        QVERIFY(identd->Enabled());
        QCOMPARE(identd->Port(), second);
        QCOMPARE(listeningPort(), second);
        Client old;
        QVERIFY(!old.connectTo(first));
        Client moved(second);
        QVERIFY(moved.send("1, 2\n"));
        QTRY_COMPARE(moved.received(), QByteArray("1, 2 : USERID : UNIX : ALICE\r\n"));

        // While stopped only the port of the next start changes.
        identd->SetEnabled(false);
        const std::uint16_t third = FreePort();
        identd->SetPort(third);
        QVERIFY(!identd->Enabled());
        QCOMPARE(identd->Port(), third);
        Client early;
        QVERIFY(!early.connectTo(third));
        identd->SetEnabled(true);
        QCOMPARE(listeningPort(), third);
        Client later(third);
        QVERIFY(later.send("3, 4\n"));
        QTRY_COMPARE(later.received(), QByteArray("3, 4 : USERID : UNIX : ALICE\r\n"));
    }

    void portHeld_data() {
        QTest::addColumn<bool>("moving");
        QTest::newRow("enabling") << false;
        QTest::newRow("moving a listening server") << true;
    }

    void portHeld() {
        QFETCH(bool, moving);
        loopback::Fd holder = loopback::HoldPort();
        QVERIFY(holder.Valid());
        const std::uint16_t held = loopback::LocalPort(holder.Get());

        QString message;
        try {
            if (moving) {
                identd->SetPort(held);
            } else {
                identd->SetEnabled(false);
                identd->SetPort(held);
                identd->SetEnabled(true);
            }
        } catch (const ESocketError& e) {
            message = ToQ(e.Message());
        }
        holder.Reset();
        QCOMPARE(message,
                 QStringLiteral("Could not bind socket\rWinsock Error : Address already in uSe"));
        QVERIFY(!identd->Enabled());
        QCOMPARE(identd->Port(), held);

        // The next start tries again.
        identd->SetEnabled(true);
        QVERIFY(identd->Enabled());
    }

    void descriptorsExhausted() {
        const std::uint16_t port = listeningPort();
        Client dropped; // its descriptor is taken before the limit comes down
        const int lowestFree = ::open("/dev/null", O_RDONLY);
        QVERIFY(lowestFree >= 0);
        ::close(lowestFree);

        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit low = saved;
        low.rlim_cur = rlim_t(lowestFree);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        const int probe = ::open("/dev/null", O_RDONLY);
        const int probeErrno = errno;

        const bool connected = dropped.connectTo(port);
        bool closed = connected && QTest::qWaitFor([&] { return dropped.closedByPeer(); }, 5000);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        QCOMPARE(probe, -1);
        QCOMPARE(probeErrno, EMFILE);
        QVERIFY(connected);
        QVERIFY2(closed, "the connection was not dropped");
        QCOMPARE(dropped.received(), QByteArray());
        QCOMPARE(sessions(), std::size_t(0));
        QVERIFY2(reported.isEmpty(), qPrintable(reported.join(QLatin1Char('|'))));

        // With descriptors back, service goes on.
        Client next(port);
        QVERIFY(next.send("1, 2\n"));
        QTRY_COMPARE(next.received(), QByteArray("1, 2 : USERID : UNIX : ALICE\r\n"));
    }

    void noDescriptorLeak() {
        // Whatever the layer keeps for the whole run is taken by now (the server listens).
        const int before = loopback::OpenDescriptors();
        const std::uint16_t port = listeningPort();
        // A thousand connections in all, every way a client can leave.
        for (int round = 0; round < 250; ++round) {
            // No more at once than the backlog of 5 takes while this thread is not serving.
            std::vector<std::unique_ptr<Client>> batch;
            for (int i = 0; i < 4; ++i)
                batch.push_back(std::make_unique<Client>(port));
            QTRY_COMPARE(sessions(), std::size_t(4));
            QVERIFY(batch[0]->send("1, 2\r\n"));
            QTRY_VERIFY(!batch[0]->received().isEmpty());
            QVERIFY(batch[1]->send("3, 4"));                // cut off
            QVERIFY(batch[2]->send(QByteArray(1200, 'z'))); // over the bound
            QTRY_VERIFY(batch[2]->closedByPeer());
            batch[0]->close();
            batch[1]->close();
            batch[3]->close(true);
            batch.clear();
            QTRY_COMPARE(sessions(), std::size_t(0));
        }
        QCOMPARE(requests.size(), std::size_t(250));
        QTRY_COMPARE(loopback::OpenDescriptors(), before);

        // Destruction closes the connections still open.
        Client a(port);
        Client b(port);
        QTRY_COMPARE(sessions(), std::size_t(2));
        QVERIFY(b.send("half a line"));
        QTRY_COMPARE(lineOf(identd->Sessions()[1]), QByteArray("half a line"));
        identd.reset();
        QVERIFY(a.closedByPeer());
        QVERIFY(b.closedByPeer());
        a.close();
        b.close();
        QCOMPARE(loopback::OpenDescriptors(), before - 1); // less the listening socket
    }

    // Ten thousand idle connections and a flood on a few more: a fresh client is still
    // answered, and the loop still gets to its timers on time, since no step of the server
    // walks its sessions and one wake-up handles one socket's batch.
    void floodBesideIdleConnections() {
        constexpr int kIdle = 10000;
        constexpr int kFlooding = 8;
        // The idle connections' other ends are in a child, which inherits the limit.
        const rlim_t needed = kIdle + 2 * kFlooding + 512;
        struct Limit {
            rlimit saved{};
            ~Limit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
        } limit;
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit.saved), 0);
        loopback::RaiseDescriptorLimit();
        rlimit raised{};
        ::getrlimit(RLIMIT_NOFILE, &raised);
        if (raised.rlim_cur < needed)
            QSKIP(qPrintable(QStringLiteral("needs %1 descriptors; the hard limit is %2")
                                 .arg(qulonglong(needed))
                                 .arg(qulonglong(raised.rlim_max))));

        long answered = 0;
        identd->OnRequest = [&answered](const AnsiString&, const AnsiString&, const AnsiString&) {
            ++answered;
        };
        // They open through a wide backlog, or the opening would take most of the test; the
        // flood and the fresh client meet the server's own, on the port of a second start.
        constexpr int kWide = 500;
        const int backlog = identd->Socket()->MaxPending;
        identd->MaxSessions = kIdle + kFlooding + 1;
        identd->IdleTimeout = std::chrono::hours(1);
        identd->SetEnabled(false);
        identd->Socket()->MaxPending = kWide;
        identd->SetEnabled(true);
        IdleHolder idle(listeningPort(), kIdle, kWide);
        QVERIFY2(ServeUntil([&] { return idle.State() != 0; }, 60000),
                 "the idle connections did not open within 60 s");
        QCOMPARE(idle.State(), 'R');
        QCOMPARE(sessions(), std::size_t(kIdle));
        identd->SetEnabled(false);
        identd->Socket()->MaxPending = backlog;
        identd->SetEnabled(true);

        gRecordSends = false; // the flood's thread sends too
        Flood flood(listeningPort(), kFlooding);
        QVERIFY2(ServeUntil([&] { return flood.Ready || flood.Done; }, 10000),
                 "the flood did not start");
        QVERIFY2(flood.Ready, flood.Failure().c_str());
        const long before = flood.Answered;

        QElapsedTimer clock;
        clock.start();
        std::vector<qint64> ticks{0};
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, &timer, [&] { ticks.push_back(clock.elapsed()); });
        timer.start(50);

        Client fresh(listeningPort());
        QVERIFY(fresh.send("4242, 113\r\n"));
        const QByteArray reply("4242, 113 : USERID : UNIX : ALICE\r\n");
        QVERIFY2(ServeUntil([&] { return fresh.received() == reply; }, 5000),
                 fresh.received().constData());

        ServeUntil([&] { return flood.Done || clock.elapsed() >= 2000; }, 5000);
        flood.Stop();
        QVERIFY2(ServeUntil([&] { return bool(flood.Done); }, 10000), "the flood did not end");
        timer.stop();
        ticks.push_back(clock.elapsed());
        QVERIFY2(flood.Failure().empty(), flood.Failure().c_str());
        const long flooded = flood.Answered - before;

        // From the start to the first tick and from the last to the end count too: a starved
        // loop may not tick at all.
        qint64 longest = 0;
        for (std::size_t i = 1; i < ticks.size(); ++i)
            longest = std::max(longest, ticks[i] - ticks[i - 1]);
        QVERIFY2(longest <= 100,
                 qPrintable(QStringLiteral("%1 ms without a tick of a 50 ms timer (%2 answers)")
                                .arg(longest)
                                .arg(flooded)));
        QCOMPARE(flood.Wrong.load(), 0L);
        QVERIFY2(flooded >= 4 * kFlooding * 64, qPrintable(QString::number(flooded)));
        QCOMPARE(answered, kIdle + flood.Answered + 1);
    }
};

QTEST_GUILESS_MAIN(tst_Identd)
#include "tst_identd.moc"
