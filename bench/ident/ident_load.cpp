// Ident load: C concurrent clients, each doing what an IRC server does for a connecting user
// (connect, send one "<port> , <port>" query, read the reply line, close) over and over, for
// a bounded number of queries and seconds. Runs the same load against every target given, in
// the same run, and prints replies per second and the 99th-percentile latency (connect to
// reply) side by side, with the ratio of the first target to the second.
//
// ident_load --target NAME:PORT [--target NAME:PORT] [--clients 1,100,1000]
//            [--queries N] [--seconds S] [--drain S]
// Loopback (127.0.0.1) only.

#include "support/loopback_posix.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/tcp.h>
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
};

struct Options {
    std::vector<Target> targets;
    std::vector<int> clients{1, 100, 1000};
    long queries = 10000; // per phase, at most
    double seconds = 5.0; // per phase: no query starts later
    double drain = 90.0;  // then this long for the queries under way
};

struct Result {
    long started = 0;
    long answered = 0;
    long closedEarly = 0; // closed or reset before a whole line came
    long connectFailed = 0;
    long unfinished = 0; // still waiting when the drain ended
    long late = 0;       // answered after more than 5 s, when IRC servers have given up
    // Replies per second while queries were being started: those answered in that window,
    // by its length. Stragglers show in the latencies.
    long inWindow = 0;
    double window = 0;
    double elapsed = 0;               // to the last answer
    double p50 = 0, p99 = 0, max = 0; // milliseconds
    double Rate() const { return window > 0 ? double(inWindow) / window : 0; }
    long Lost() const { return closedEarly + connectFailed + unfinished; }
};

[[noreturn]] void Usage() {
    std::fprintf(stderr, "usage: ident_load --target NAME:PORT [--target NAME:PORT] "
                         "[--clients 1,100,1000] [--queries N] [--seconds S] [--drain S]\n");
    std::exit(2);
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            Usage();
        const std::string v = argv[++i];
        if (a == "--target") {
            const auto colon = v.rfind(':');
            if (colon == std::string::npos)
                Usage();
            o.targets.push_back(
                {v.substr(0, colon), std::uint16_t(std::stoi(v.substr(colon + 1)))});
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
        } else if (a == "--drain") {
            o.drain = std::stod(v);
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

struct Slot {
    int fd = -1;
    bool connecting = false;
    Clock::time_point start;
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
        const Clock::time_point begin = Clock::now();
        stopStarting_ = begin + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(opt_.seconds));
        const Clock::time_point giveUp =
            stopStarting_ +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt_.drain));
        for (std::size_t i = 0; i < slots_.size(); ++i)
            StartNext(i);

        std::vector<epoll_event> events(slots_.size());
        Clock::time_point lastAnswer = begin;
        while (active_ > 0 && Clock::now() < giveUp) {
            const int n = ::epoll_wait(ep_, events.data(), int(events.size()), 100);
            for (int k = 0; k < n; ++k) {
                const std::size_t i = events[std::size_t(k)].data.u64;
                if (Handle(i, events[std::size_t(k)].events))
                    lastAnswer = Clock::now();
            }
        }
        result_.unfinished = active_;
        result_.elapsed = std::chrono::duration<double>(lastAnswer - begin).count();
        result_.window = std::chrono::duration<double>(windowEnd_ - begin).count();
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
            s.connecting = true;
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.u64 = i;
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev);
            ++active_;
            return;
        }
        if (starting_) {
            starting_ = false;
            windowEnd_ = Clock::now();
        }
    }

    void Finish(Slot& s) {
        if (s.fd >= 0) {
            ::close(s.fd); // closing drops it from the epoll set too
            s.fd = -1;
        }
    }

    void Done(std::size_t i) {
        Finish(slots_[i]);
        --active_;
        StartNext(i);
    }

    // True when a reply completed.
    bool Handle(std::size_t i, std::uint32_t what) {
        Slot& s = slots_[i];
        if (s.fd < 0)
            return false;
        if (s.connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0 || (what & (EPOLLERR | EPOLLHUP))) {
                ++result_.connectFailed;
                Done(i);
                return false;
            }
            s.connecting = false;
            // The query an IRC server sends: the user's port on its side, then its own port.
            const std::string query = std::to_string(loopback::LocalPort(s.fd)) + " , " +
                                      std::to_string(target_.port) + "\r\n";
            if (::send(s.fd, query.data(), query.size(), MSG_NOSIGNAL) != ssize_t(query.size())) {
                ++result_.closedEarly;
                Done(i);
                return false;
            }
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = i;
            ::epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &ev);
            return false;
        }
        char buf[1024];
        for (;;) {
            const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
            if (n > 0) {
                s.reply.append(buf, std::size_t(n));
                if (s.reply.find('\n') != std::string::npos) {
                    latencies_.push_back(Ms(Clock::now() - s.start));
                    ++result_.answered;
                    if (starting_)
                        ++result_.inWindow;
                    Done(i);
                    return true;
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return false;
            ++result_.closedEarly;
            Done(i);
            return false;
        }
    }

    const Options& opt_;
    Target target_;
    std::vector<Slot> slots_;
    int ep_ = -1;
    long active_ = 0;
    Clock::time_point stopStarting_;
    bool starting_ = true;
    Clock::time_point windowEnd_;
    std::vector<double> latencies_;
    Result result_;
};

} // namespace

int main(int argc, char** argv) {
    const Options opt = Parse(argc, argv);
    loopback::RaiseDescriptorLimit();
    std::printf("ident load: at most %ld queries or %.0f s per run, one query per connection, "
                "loopback\n",
                opt.queries, opt.seconds);
    std::fflush(stdout);

    std::vector<std::vector<Result>> results; // [clients][target]
    for (const int c : opt.clients) {
        results.emplace_back();
        for (const Target& t : opt.targets) {
            Phase phase(opt, t, c);
            const Result r = phase.Run();
            std::printf("  C=%-5d %-8s %6ld of %6ld answered, %9.1f replies/s over %.1f s; "
                        "p50 %.2f ms, p99 %.2f ms, max %.2f ms, %ld after 5 s; last answer at "
                        "%.1f s; lost %ld (closed %ld, connect failed %ld, unfinished %ld)\n",
                        c, t.name.c_str(), r.answered, r.started, r.Rate(), r.window, r.p50, r.p99,
                        r.max, r.late, r.elapsed, r.Lost(), r.closedEarly, r.connectFailed,
                        r.unfinished);
            std::fflush(stdout);
            results.back().push_back(r);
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
            std::printf(
                "%6d | %14.1f %14.1f %7.1fx | %9.2f ms %9.2f ms %7.2fx | %ld/%ld (%ld lost), "
                "%ld/%ld (%ld lost)\n",
                opt.clients[k], ra.Rate(), rb.Rate(), rb.Rate() > 0 ? ra.Rate() / rb.Rate() : 0,
                ra.p99, rb.p99, ra.p99 > 0 ? rb.p99 / ra.p99 : 0, ra.answered, ra.started,
                ra.Lost(), rb.answered, rb.started, rb.Lost());
        }
        std::printf("(rate ratio: %s / %s; p99 ratio: %s / %s, above 1 means %s answers sooner)\n",
                    a.c_str(), b.c_str(), b.c_str(), a.c_str(), a.c_str());
    }
    bool allAnswered = true;
    for (const auto& row : results)
        for (const Result& r : row)
            allAnswered = allAnswered && r.Lost() == 0;
    return allAnswered ? 0 : 1;
}
