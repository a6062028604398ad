// The watch cycle in its plainest form, the reference for an idle watch's wake-ups: one
// thread, one poll, registration, then LINKS again 2 s after each end of listing, and PONG
// for PING. No output; runs until killed.
//
// cycle_client PORT NICK

#include "support/loopback_posix.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/socket.h>

using Clock = std::chrono::steady_clock;

namespace {

// MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE that
// would end the process.
void Send(int Fd, const std::string& Line) {
    const std::string bytes = Line + "\r\n";
    ::send(Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: cycle_client PORT NICK\n");
        return 2;
    }
    const loopback::Fd fd = loopback::ConnectTo(static_cast<std::uint16_t>(std::atoi(argv[1])));
    if (!fd.Valid())
        return 1;
    const std::string nick = argv[2];
    Send(fd.Get(), "NICK " + nick);
    Send(fd.Get(), "USER " + nick + " localhost localhost :" + nick);
    std::string pending;
    bool due = false;
    Clock::time_point next{};
    for (;;) {
        // With no LINKS due, poll blocks without limit, so the idle client wakes only for the
        // server's data.
        int timeout = -1;
        // The clamp matters once the deadline has passed: 5 ms late would give -5, and poll takes
        // a negative timeout as endless.
        if (due)
            timeout = int(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now())
                       .count()));
        pollfd p{fd.Get(), POLLIN, 0};
        if (::poll(&p, 1, timeout) == 0) {
            due = false;
            Send(fd.Get(), "LINKS");
            continue;
        }
        char buf[16384];
        const ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
        if (n <= 0)
            return 1;
        pending.append(buf, std::size_t(n));
        // Takes out whole lines only; a line cut off by the end of a read stays in pending until
        // its rest arrives.
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.rfind("PING", 0) == 0)
                Send(fd.Get(), "PONG" + line.substr(4));
            const std::size_t space = line.find(' ');
            // The four characters after the first space: ":hub 365 nick" gives "365 ", the
            // trailing space ruling out longer words.
            const std::string code = space == std::string::npos ? "" : line.substr(space + 1, 4);
            if (code == "001 ")
                Send(fd.Get(), "LINKS");
            else if (code == "365 ") {
                // Counted from the listing's end, so a slow listing pushes the next request back
                // instead of overlapping it.
                due = true;
                next = Clock::now() + std::chrono::seconds(2);
            }
        }
    }
}
