// The ident server under hostile load: 1,000 idle connections, a writer that sends one byte a
// second, and a client that sends a 100 MB line, all at once, while fresh clients ask as an
// IRC server would. Prints the fresh clients' reply times and the server's memory before,
// during and after. Loopback only, bounded in count and time.
//
// ident_hostile PORT PID     (PID: the ident server's process, for its memory)

#include "support/loopback_posix.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

std::uint16_t gPort = 0;

int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!loopback::ConnectLoopback(fd, gPort)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

long RssKb(long pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    }
    return -1;
}

// One query as an IRC server makes it: connect, one line, read the reply, close. Milliseconds,
// or -1 when no whole reply came.
double FreshQuery(int n) {
    const auto start = Clock::now();
    const int fd = Connect();
    if (fd < 0)
        return -1;
    const std::string q = std::to_string(40000 + n) + " , 6667\r\n";
    ::send(fd, q.data(), q.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[512];
    while (reply.find('\n') == std::string::npos) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
            break;
        reply.append(buf, std::size_t(r));
    }
    ::close(fd);
    if (reply.find(" : USERID : UNIX : ") == std::string::npos)
        return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Report(const char* phase, const std::vector<double>& times, long pid) {
    double worst = 0;
    int failed = 0;
    for (double t : times) {
        if (t < 0)
            ++failed;
        else
            worst = std::max(worst, t);
    }
    std::printf("  %-8s fresh clients answered %zu/%zu, slowest %7.2f ms   server RSS %6ld KiB\n",
                phase, times.size() - std::size_t(failed), times.size(), worst,
                RssKb(pid, "VmRSS:"));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ident_hostile PORT PID\n");
        return 2;
    }
    gPort = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const long pid = std::atol(argv[2]);
    loopback::RaiseDescriptorLimit();

    std::printf("ident server under hostile load (port %u)\n", unsigned(gPort));
    std::vector<double> before;
    for (int i = 0; i < 5; ++i)
        before.push_back(FreshQuery(i));
    Report("before", before, pid);

    std::atomic<bool> stop{false};
    // The idle connections all at once, as a flood would open them; the short backlog makes
    // the kernel retry some of them, so wait for them a bounded time.
    std::vector<int> idle;
    std::vector<pollfd> pending;
    for (int i = 0; i < 1000; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        loopback::ConnectLoopback(fd, gPort);
        pending.push_back({fd, POLLOUT, 0});
    }
    const auto idleStart = Clock::now();
    while (!pending.empty() && Clock::now() - idleStart < std::chrono::seconds(20)) {
        ::poll(pending.data(), pending.size(), 200);
        for (std::size_t i = 0; i < pending.size();) {
            if (pending[i].revents) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0)
                    idle.push_back(pending[i].fd);
                else
                    ::close(pending[i].fd);
                pending[i] = pending.back();
                pending.pop_back();
            } else {
                ++i;
            }
        }
    }
    for (const pollfd& p : pending)
        ::close(p.fd);
    std::thread slow([&] {
        const int fd = Connect();
        for (int i = 0; fd >= 0 && i < 30 && !stop; ++i) {
            ::send(fd, "7", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        if (fd >= 0)
            ::close(fd);
    });
    std::atomic<long long> bigSent{0};
    std::thread big([&] {
        const int fd = Connect();
        std::string chunk(64 * 1024, 'x');
        const long long total = 100LL << 20;
        while (fd >= 0 && bigSent < total && !stop) {
            const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break; // the server closed the line's connection
            bigSent += n;
        }
        if (fd >= 0)
            ::close(fd);
    });

    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<double> during;
    for (int i = 0; i < 20; ++i)
        during.push_back(FreshQuery(100 + i));
    Report("during", during, pid);
    std::printf("           %zu idle connections open; the 100 MB line got %lld bytes out before "
                "the server closed it\n",
                idle.size(), static_cast<long long>(bigSent));

    stop = true;
    for (int fd : idle)
        ::close(fd);
    slow.join();
    big.join();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<double> after;
    for (int i = 0; i < 5; ++i)
        after.push_back(FreshQuery(200 + i));
    Report("after", after, pid);
    std::printf("  server peak RSS %ld KiB\n", RssKb(pid, "VmHWM:"));
    const bool ok = std::none_of(during.begin(), during.end(), [](double t) { return t < 0; });
    return ok ? 0 : 1;
}
