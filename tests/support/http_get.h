#pragma once
// A plain HTTP/1.0 GET on 127.0.0.1 for the tests and benchmarks of the metrics endpoint and
// of Prometheus' API; POSIX only, every wait bounded.

#include "support/loopback_posix.h"

#include <chrono>
#include <poll.h>
#include <string>

namespace loopback {

// The whole answer, head and body, to GET Path at 127.0.0.1:Port; empty when no connection
// was made or nothing came before the end or TimeoutMs.
inline std::string HttpGet(std::uint16_t Port, const std::string& Path, int TimeoutMs = 5000) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid() || !ConnectLoopback(fd.Get(), Port))
        return {};
    const std::string request = "GET " + Path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return {};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    std::string answer;
    char buf[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd.Get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        const ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer;
}

// The body of an answer: what follows the blank line after the head.
inline std::string HttpBody(const std::string& Answer) {
    const std::size_t at = Answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : Answer.substr(at + 4);
}

} // namespace loopback
