// Ident load: C concurrent clients, each doing what an IRC server does for a connecting user
// (connect, send one "<port> , <port>" query, read the reply line, close) over and over, for
// a bounded number of queries and seconds; then the queries under way are drained before the
// clock stops, for at most the settle time: a query whose SYN or handshake the kernel dropped
// from a full listen backlog waits out retransmissions of a second and more, and a few such
// would otherwise set the clock. They are waited for until the drain time ends and counted. Runs
// the same load against every target given, in the same run, and prints replies per second and the
// 99th-percentile latency (connect to reply) side by side, with the ratio of the first target to
// the second. With --idle, each target is also run while N idle connections to it are held open,
// and the rate beside the one with none.
//
// ident_load --target NAME:PORT[:USERID] [--target ...] [--clients 1,100,1000]
//            [--queries N] [--seconds S] [--settle S] [--drain S] [--idle N]
// A target given with its USERID must answer each query with exactly
// "<query> : USERID : UNIX : <USERID in upper case>"; other lines count as wrong.
// Loopback (127.0.0.1) only.

#include "support/loopback_posix.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
    std::string name;
    std::uint16_t port = 0;
    std::string userid; // upper case; empty: any line counts as an answer
};

struct Options {
    std::vector<Target> targets;
    std::vector<int> clients{1, 100, 1000};
    long queries = 10000; // per phase, at most
    double seconds = 5.0; // per phase: no query starts later
    double settle = 0.5;  // then at most this long on the clock for the queries under way
    double drain = 90.0;  // and this long in all for them to be answered or counted lost
    int idle = 0;         // idle connections held open in the second run of each target
};

struct Result {
    long started = 0;
    long answered = 0;    // with the expected line
    long afterSettle = 0; // of those, answered too late for the clock
    long wrong = 0;       // a line, but not the reply to the query
    long closedEarly = 0; // closed or reset before a whole line came
    long connectFailed = 0;
    long neverConnected = 0; // still connecting when the drain ended
    long unfinished = 0;     // connected, still waiting for the reply when the drain ended
    long late = 0;           // answered after more than 5 s, when IRC servers have given up
    double elapsed = 0;      // from the start to the last answer the clock counts
    double p50 = 0, p99 = 0, max = 0; // milliseconds
    double Rate() const { return elapsed > 0 ? double(answered - afterSettle) / elapsed : 0; }
    long Lost() const { return wrong + closedEarly + connectFailed + neverConnected + unfinished; }
};

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: ident_load --target NAME:PORT[:USERID] [--target ...] "
                 "[--clients 1,100,1000] [--queries N] [--seconds S] [--settle S] [--drain S] "
                 "[--idle N]\n");
    std::exit(2);
}

Target ParseTarget(const std::string& v) {
    const auto first = v.find(':');
    if (first == std::string::npos || first == 0)
        Usage();
    const auto second = v.find(':', first + 1);
    Target t;
    t.name = v.substr(0, first);
    t.port = std::uint16_t(std::stoi(v.substr(first + 1, second - first - 1)));
    if (second != std::string::npos) {
        t.userid = v.substr(second + 1);
        for (char& c : t.userid)
            c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    return t;
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            Usage();
        const std::string v = argv[++i];
        if (a == "--target") {
            o.targets.push_back(ParseTarget(v));
        } else if (a == "--clients") {
            o.clients.clear();
            std::size_t pos = 0;
            while (pos < v.size()) {
                const auto comma = v.find(',', pos);
                o.clients.push_back(std::stoi(v.substr(pos, comma - pos)));
                pos = comma == std::string::npos ? v.size() : comma + 1;
            }
        } else if (a == "--queries") {
            o.queries = std::stol(v);
        } else if (a == "--seconds") {
            o.seconds = std::stod(v);
        } else if (a == "--settle") {
            o.settle = std::stod(v);
        } else if (a == "--drain") {
            o.drain = std::stod(v);
        } else if (a == "--idle") {
            o.idle = std::stoi(v);
        } else {
            Usage();
        }
    }
    if (o.targets.empty() || o.clients.empty())
        Usage();
    return o;
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

Clock::duration Seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The line the target owes a query, or empty when any line will do.
std::string Expected(const Target& t, const std::string& query) {
    return t.userid.empty() ? std::string() : query + " : USERID : UNIX : " + t.userid + "\r\n";
}

// Idle connections to a target, held open for the second run. Opened a few at a time, each
// answered once before the next few: a connect that finds the listen backlog full waits out
// a dropped SYN.
class IdleConnections {
public:
    IdleConnections(const Target& t, int count) {
        constexpr int kBatch = 5;
        while (int(fds_.size()) < count) {
            const std::size_t first = fds_.size();
            while (int(fds_.size()) < count && fds_.size() - first < kBatch) {
                loopback::Fd fd = ConnectFromOtherAddress(t.port);
                if (!fd.Valid()) {
                    Fail("connect");
                    return;
                }
                const timeval limit{10, 0};
                ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                fds_.push_back(std::move(fd));
            }
            for (std::size_t i = first; i < fds_.size(); ++i) {
                const std::string line = Query(i) + "\r\n";
                if (::send(fds_[i].Get(), line.data(), line.size(), MSG_NOSIGNAL) !=
                    ssize_t(line.size())) {
                    Fail("send");
                    return;
                }
            }
            for (std::size_t i = first; i < fds_.size(); ++i)
                if (!Answered(fds_[i].Get(), Expected(t, Query(i))))
                    return;
        }
    }
    const std::string& Failure() const { return failure_; }
    std::size_t Size() const { return fds_.size(); }

private:
    // From 127.0.0.2, with the port left to the connect: from the measured clients' address,
    // ten thousand held ports would make the kernel's search for a free port, not the server,
    // set the pace of their connects.
    static loopback::Fd ConnectFromOtherAddress(std::uint16_t port) {
        loopback::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        sockaddr_in from = loopback::Address(0);
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
        if (!fd.Valid() ||
            ::setsockopt(fd.Get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0 ||
            ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            !loopback::ConnectLoopback(fd.Get(), port))
            return loopback::Fd();
        return fd;
    }

    static std::string Query(std::size_t i) { return std::to_string(i % 65536) + " , 113"; }
    void Fail(const char* what) { failure_ = std::string(what) + ": " + std::strerror(errno); }

    bool Answered(int fd, const std::string& expected) {
        std::string got;
        char buf[256];
        while (got.find('\n') == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                Fail(n == 0 ? "closed before its answer" : "no answer");
                return false;
            }
            got.append(buf, std::size_t(n));
        }
        if (!expected.empty() && got != expected) {
            failure_ = "wrong answer: " + got;
            return false;
        }
        return true;
    }

    std::vector<loopback::Fd> fds_;
    std::string failure_;
};

enum class SlotState { Free, Connecting, Reading };

struct Slot {
    int fd = -1;
    SlotState state = SlotState::Free;
    Clock::time_point start;
    std::string expected;
    std::string reply;
};

class Phase {
public:
    Phase(const Options& o, const Target& t, int clients)
        : opt_(o), target_(t), slots_(std::size_t(clients)) {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    }
    ~Phase() {
        for (Slot& s : slots_)
            Finish(s);
        ::close(ep_);
    }

    Result Run() {
        begin_ = Clock::now();
        stopStarting_ = begin_ + Seconds(opt_.seconds);
        const Clock::time_point giveUp = stopStarting_ + Seconds(opt_.drain);
        for (std::size_t i = 0; i < slots_.size(); ++i)
            StartNext(i);

        std::vector<epoll_event> events(slots_.size());
        lastAnswer_ = begin_;
        while (active_ > 0 && Clock::now() < giveUp) {
            const int n = ::epoll_wait(ep_, events.data(), int(events.size()), 100);
            for (int k = 0; k < n; ++k)
                Handle(events[std::size_t(k)].data.u64, events[std::size_t(k)].events);
        }
        for (const Slot& s : slots_) {
            if (s.state == SlotState::Connecting)
                ++result_.neverConnected;
            else if (s.state == SlotState::Reading)
                ++result_.unfinished;
        }
        result_.elapsed = std::chrono::duration<double>(lastAnswer_ - begin_).count();
        std::sort(latencies_.begin(), latencies_.end());
        if (!latencies_.empty()) {
            auto at = [&](double q) {
                const std::size_t idx = std::min(
                    latencies_.size() - 1, std::size_t(q * double(latencies_.size() - 1) + 0.5));
                return latencies_[idx];
            };
            result_.p50 = at(0.50);
            result_.p99 = at(0.99);
            result_.max = latencies_.back();
            result_.late = long(latencies_.end() -
                                std::upper_bound(latencies_.begin(), latencies_.end(), 5000.0));
        }
        return result_;
    }

private:
    void StartNext(std::size_t i) {
        Slot& s = slots_[i];
        while (result_.started < opt_.queries && Clock::now() < stopStarting_) {
            ++result_.started;
            s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (s.fd < 0) {
                ++result_.connectFailed;
                continue;
            }
            s.start = Clock::now();
            s.reply.clear();
            if (!loopback::ConnectLoopback(s.fd, target_.port) && errno != EINPROGRESS) {
                ++result_.connectFailed;
                ::close(s.fd);
                s.fd = -1;
                continue;
            }
            s.state = SlotState::Connecting;
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.u64 = i;
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev);
            ++active_;
            return;
        }
        if (!stopped_) {
            stopped_ = true;
            settleEnd_ = Clock::now() + Seconds(opt_.settle);
        }
    }

    void Finish(Slot& s) {
        if (s.fd >= 0) {
            ::close(s.fd); // closing drops it from the epoll set too
            s.fd = -1;
        }
        s.state = SlotState::Free;
    }

    void Done(std::size_t i) {
        Finish(slots_[i]);
        --active_;
        StartNext(i);
    }

    void Handle(std::size_t i, std::uint32_t what) {
        Slot& s = slots_[i];
        if (s.state == SlotState::Free)
            return;
        if (s.state == SlotState::Connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0 || (what & (EPOLLERR | EPOLLHUP))) {
                ++result_.connectFailed;
                return Done(i);
            }
            s.state = SlotState::Reading;
            // The query an IRC server sends: the user's port on its side, then its own port.
            const std::string query =
                std::to_string(loopback::LocalPort(s.fd)) + " , " + std::to_string(target_.port);
            s.expected = Expected(target_, query);
            const std::string line = query + "\r\n";
            if (::send(s.fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
                ++result_.closedEarly;
                return Done(i);
            }
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = i;
            ::epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &ev);
            return;
        }
        char buf[1024];
        for (;;) {
            const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
            if (n > 0) {
                s.reply.append(buf, std::size_t(n));
                if (s.reply.find('\n') == std::string::npos)
                    continue;
                const Clock::time_point now = Clock::now();
                if (s.expected.empty() || s.reply == s.expected) {
                    latencies_.push_back(Ms(now - s.start));
                    ++result_.answered;
                    if (stopped_ && now > settleEnd_)
                        ++result_.afterSettle;
                    else
                        lastAnswer_ = now;
                } else {
                    ++result_.wrong;
                }
                return Done(i);
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            ++result_.closedEarly;
            return Done(i);
        }
    }

    const Options& opt_;
    Target target_;
    std::vector<Slot> slots_;
    int ep_ = -1;
    long active_ = 0;
    Clock::time_point begin_;
    Clock::time_point stopStarting_;
    bool stopped_ = false; // a slot found no query left to start
    Clock::time_point settleEnd_;
    Clock::time_point lastAnswer_;
    std::vector<double> latencies_;
    Result result_;
};

std::string Label(const Target& t, int idle) {
    return idle > 0 ? t.name + "+" + std::to_string(idle) + "idle" : t.name;
}

void PrintPhase(int clients, const std::string& label, const Result& r) {
    std::printf("  C=%-5d %-16s %7ld of %7ld answered (%ld after the settle), %9.1f replies/s "
                "over %.1f s; p50 %.2f ms, p99 %.2f ms, max %.2f ms, %ld after 5 s; lost %ld "
                "(wrong %ld, closed %ld, connect failed %ld, never connected %ld, unfinished "
                "%ld)\n",
                clients, label.c_str(), r.answered, r.started, r.afterSettle, r.Rate(), r.elapsed,
                r.p50, r.p99, r.max, r.late, r.Lost(), r.wrong, r.closedEarly, r.connectFailed,
                r.neverConnected, r.unfinished);
    std::fflush(stdout);
}

double Ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}

} // namespace

int main(int argc, char** argv) {
    const Options opt = Parse(argc, argv);
    loopback::RaiseDescriptorLimit();
    std::printf("ident load: at most %ld queries or %.0f s per run, one query per connection, "
                "loopback%s\n",
                opt.queries, opt.seconds,
                opt.idle > 0 ? (", each target also with " + std::to_string(opt.idle) +
                                " idle connections held open")
                                   .c_str()
                             : "");
    std::fflush(stdout);

    bool ok = true;
    // [clients][target]: with none held, and with the idle connections
    std::vector<std::vector<Result>> results, withIdle;
    for (const int c : opt.clients) {
        results.emplace_back();
        withIdle.emplace_back();
        for (const Target& t : opt.targets) {
            results.back().push_back(Phase(opt, t, c).Run());
            PrintPhase(c, Label(t, 0), results.back().back());
            if (opt.idle <= 0)
                continue;
            const IdleConnections idle(t, opt.idle);
            if (!idle.Failure().empty()) {
                std::printf("  C=%-5d %-16s could not hold %d idle connections (%zu open): %s\n", c,
                            Label(t, opt.idle).c_str(), opt.idle, idle.Size(),
                            idle.Failure().c_str());
                ok = false;
                withIdle.back().push_back(Result{});
                continue;
            }
            withIdle.back().push_back(Phase(opt, t, c).Run());
            PrintPhase(c, Label(t, opt.idle), withIdle.back().back());
        }
    }

    if (opt.targets.size() >= 2) {
        std::printf("\n");
        const std::string& a = opt.targets[0].name;
        const std::string& b = opt.targets[1].name;
        std::printf("%6s | %14s %14s %8s | %12s %12s %8s | %s\n", "C", (a + " rep/s").c_str(),
                    (b + " rep/s").c_str(), "ratio", (a + " p99").c_str(), (b + " p99").c_str(),
                    "ratio", ("answered (" + a + ", " + b + ")").c_str());
        for (std::size_t k = 0; k < opt.clients.size(); ++k) {
            const Result& ra = results[k][0];
            const Result& rb = results[k][1];
            std::printf("%6d | %14.1f %14.1f %7.2fx | %9.2f ms %9.2f ms %7.2fx | %ld/%ld (%ld "
                        "lost), %ld/%ld (%ld lost)\n",
                        opt.clients[k], ra.Rate(), rb.Rate(), Ratio(ra.Rate(), rb.Rate()), ra.p99,
                        rb.p99, Ratio(rb.p99, ra.p99), ra.answered, ra.started, ra.Lost(),
                        rb.answered, rb.started, rb.Lost());
        }
        std::printf("(rate ratio: %s / %s; p99 ratio: %s / %s, above 1 means %s answers sooner)\n",
                    a.c_str(), b.c_str(), b.c_str(), a.c_str(), a.c_str());
        // One line a figure, for scripts.
        for (std::size_t k = 0; k < opt.clients.size(); ++k)
            std::printf("ratio rate %s/%s C=%d: %.3f\n", a.c_str(), b.c_str(), opt.clients[k],
                        Ratio(results[k][0].Rate(), results[k][1].Rate()));
        for (std::size_t k = 0; k < opt.clients.size(); ++k)
            std::printf("ratio p99 %s/%s C=%d: %.3f\n", a.c_str(), b.c_str(), opt.clients[k],
                        Ratio(results[k][0].p99, results[k][1].p99));
    }
    if (opt.idle > 0) {
        std::printf("\n%6s | %-10s | %14s %14s %8s\n", "C", "target", "none rep/s",
                    (std::to_string(opt.idle) + " idle").c_str(), "ratio");
        for (std::size_t k = 0; k < opt.clients.size(); ++k)
            for (std::size_t t = 0; t < opt.targets.size(); ++t)
                std::printf("%6d | %-10s | %14.1f %14.1f %7.2fx\n", opt.clients[k],
                            opt.targets[t].name.c_str(), results[k][t].Rate(),
                            withIdle[k][t].Rate(),
                            Ratio(withIdle[k][t].Rate(), results[k][t].Rate()));
        std::printf("(idle ratio: replies/s with %d idle connections held / with none)\n",
                    opt.idle);
        for (std::size_t k = 0; k < opt.clients.size(); ++k)
            for (std::size_t t = 0; t < opt.targets.size(); ++t)
                std::printf("ratio idle %s C=%d: %.3f\n", opt.targets[t].name.c_str(),
                            opt.clients[k], Ratio(withIdle[k][t].Rate(), results[k][t].Rate()));
    }
    for (const auto* set : {&results, &withIdle})
        for (const auto& row : *set)
            for (const Result& r : row)
                ok = ok && r.Lost() == 0;
    return ok ? 0 : 1;
}
