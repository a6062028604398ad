// The ident server under a connection flood: COUNT connections at once, each sending 64 KiB
// with no line end, while a probe connection taken before the flood asks a query every 5 ms and
// times each reply. A reply late by more than the 5 ms is the server's loop held by the flood;
// the same probe with no flood is the reference. Loopback only, bounded in count and time.
//
// ident_flood PORT [COUNT [FORM]]   COUNT: 9000 by default; FORM: what the 64 KiB are, "line"
//                                   (one that never ends: the default), "lines" (queries,
//                                   "1 , 6667" each) or "cr" (a query, then CR bytes)

#include "support/loopback_posix.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPerConnection = 64 * 1024;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Asks a query every 5 ms on one connection and keeps the reply times until stopped.
class Probe {
public:
    explicit Probe(std::uint16_t Port) : FFd(loopback::ConnectTo(Port)) {}
    bool Connected() const { return FFd.Valid(); }

    void Start() {
        FStop = false;
        FThread = std::thread([this] { Loop(); });
    }
    // The reply times since Start, in ms; a reply that never came counts as -1.
    std::vector<double> Stop() {
        FStop = true;
        FThread.join();
        const std::lock_guard lock(FMutex);
        return std::exchange(FTimes, {});
    }

private:
    void Loop() {
        int n = 0;
        while (!FStop) {
            const auto start = Clock::now();
            const std::string q = std::to_string(1000 + n++ % 60000) + " , 6667\r\n";
            double t = -1;
            if (::send(FFd.Get(), q.data(), q.size(), MSG_NOSIGNAL) == ssize_t(q.size()))
                t = AwaitReply(start);
            {
                const std::lock_guard lock(FMutex);
                FTimes.push_back(t);
            }
            if (t < 0)
                return;
            std::this_thread::sleep_until(start + std::chrono::milliseconds(5));
        }
    }

    double AwaitReply(Clock::time_point Start) {
        char buf[256];
        for (;;) {
            pollfd p{FFd.Get(), POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1)
                return -1;
            const ssize_t r = ::recv(FFd.Get(), buf, sizeof buf, 0);
            if (r <= 0)
                return -1;
            FPending.append(buf, std::size_t(r));
            const std::size_t nl = FPending.find('\n');
            if (nl != std::string::npos) {
                const bool ok = FPending.find(" : USERID : ") < nl;
                FPending.erase(0, nl + 1);
                return ok ? Ms(Clock::now() - Start) : -1;
            }
        }
    }

    loopback::Fd FFd;
    std::string FPending;
    std::atomic<bool> FStop{false};
    std::thread FThread;
    std::mutex FMutex;
    std::vector<double> FTimes;
};

struct Figures {
    double worst = 0, p99 = 0;
    std::size_t count = 0, lost = 0;
};

Figures Summarise(std::vector<double> Times) {
    Figures f;
    f.count = Times.size();
    std::vector<double> ok;
    for (double t : Times) {
        if (t < 0)
            ++f.lost;
        else
            ok.push_back(t);
    }
    if (!ok.empty()) {
        std::sort(ok.begin(), ok.end());
        f.worst = ok.back();
        f.p99 = ok[std::min(ok.size() - 1, ok.size() * 99 / 100)];
    }
    return f;
}

struct Flooder {
    int fd = -1;
    std::size_t sent = 0;
    std::size_t replies = 0;
};

// Opens Count connections, sends each its 64 KiB as the kernel takes them and waits until the
// server has closed every one, or answered every query (or 120 s passed). The number done.
std::size_t Flood(std::uint16_t Port, int Count, const std::string& Form, double& Seconds) {
    const auto start = Clock::now();
    std::string chunk(kPerConnection, Form == "cr" ? '\r' : 'x');
    std::size_t queries = 0;
    for (std::size_t i = 0; Form == "lines" && i + 10 <= chunk.size(); i += 10, ++queries)
        chunk.replace(i, 10, "1 , 6667\r\n");
    if (Form == "cr") {
        chunk.replace(0, 10, "1 , 6667\r\n");
        queries = 1;
    }
    std::vector<Flooder> all(static_cast<std::size_t>(Count));
    for (Flooder& f : all) {
        f.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (f.fd >= 0 && !loopback::ConnectLoopback(f.fd, Port) && errno != EINPROGRESS) {
            ::close(f.fd);
            f.fd = -1;
        }
    }
    std::size_t closed = 0;
    std::vector<pollfd> polls;
    std::vector<Flooder*> owners;
    while (Clock::now() - start < std::chrono::seconds(120)) {
        polls.clear();
        owners.clear();
        for (Flooder& f : all) {
            if (f.fd < 0)
                continue;
            polls.push_back({f.fd, short(f.sent < kPerConnection ? POLLOUT | POLLIN : POLLIN), 0});
            owners.push_back(&f);
        }
        if (polls.empty())
            break;
        if (::poll(polls.data(), polls.size(), 200) < 0 && errno != EINTR)
            break;
        for (std::size_t i = 0; i < polls.size(); ++i) {
            Flooder& f = *owners[i];
            const short ev = polls[i].revents;
            if (ev & (POLLIN | POLLHUP | POLLERR)) {
                // The server's replies, then its close.
                char buf[16384];
                const ssize_t r = ::recv(f.fd, buf, sizeof buf, 0);
                if (r > 0)
                    f.replies += std::size_t(std::count(buf, buf + r, '\n'));
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR) ||
                    (queries > 0 && f.replies >= queries)) {
                    ::close(f.fd);
                    f.fd = -1;
                    ++closed;
                    continue;
                }
            }
            if ((ev & POLLOUT) && f.sent < kPerConnection) {
                const ssize_t n = ::send(f.fd, chunk.data() + f.sent, kPerConnection - f.sent,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    f.sent += std::size_t(n);
            }
        }
    }
    for (Flooder& f : all) {
        if (f.fd >= 0)
            ::close(f.fd);
    }
    Seconds = Ms(Clock::now() - start) / 1000;
    return closed;
}

void Print(const char* Phase, const Figures& F) {
    std::printf("  %-44s %5zu replies, p99 %7.2f ms, slowest %7.2f ms, lost %zu\n", Phase, F.count,
                F.p99, F.worst, F.lost);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ident_flood PORT [COUNT]\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const int count = argc > 2 ? std::atoi(argv[2]) : 9000;
    const std::string form = argc > 3 ? argv[3] : "line";
    if (form != "line" && form != "lines" && form != "cr") {
        std::fprintf(stderr, "ident_flood: FORM is line, lines or cr\n");
        return 2;
    }
    loopback::RaiseDescriptorLimit();
    Probe probe(port);
    if (!probe.Connected()) {
        std::fprintf(stderr, "ident_flood: cannot connect to port %u\n", unsigned(port));
        return 1;
    }
    const char* what = form == "lines" ? "of queries"
                       : form == "cr"  ? "of a query and CR bytes"
                                       : "with no line end";
    std::printf("ident server under a flood of %d connections of 64 KiB %s each (port %u); a "
                "query every 5 ms on a connection of its own\n",
                count, what, unsigned(port));
    probe.Start();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Figures quiet = Summarise(probe.Stop());
    Print("reference: the probe with no flood", quiet);

    probe.Start();
    double seconds = 0;
    const std::size_t closed = Flood(port, count, form, seconds);
    const Figures flood = Summarise(probe.Stop());
    Print("the probe during the flood", flood);
    std::printf("  the server closed %zu of %d flooding connections in %.1f s\n", closed, count,
                seconds);
    std::printf("slowest probe reply (%s): flood %.2f ms, no flood %.2f ms\n", form.c_str(),
                flood.worst, quiet.worst);
    return quiet.lost == 0 && flood.lost == 0 ? 0 : 1;
}
