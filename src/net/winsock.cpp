/*
 * Wraps the plain POSIX socket calls so that those returning a status give 0 on success and the
 * result of Fail() on failure. A socket is a bare descriptor number, and the layer's own state for
 * it is looked up by that number, so Socket and CloseSocket keep the two in step by dropping state
 * when a number is handed out or given up. PeerText relies on AsV4 to choose between dotted and
 * IPv6 text.
 */
#include "winsock.h"

#include "handle.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::ws {

// The IPv4 record of a peer, also of one mapped into IPv6; an IPv6 peer leaves the family.
sockaddr_in AsV4(const sockaddr_storage& a) {
    sockaddr_in out{};
    if (a.ss_family == AF_INET) {
        std::memcpy(&out, &a, sizeof out);
    } else if (a.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
        if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
            out.sin_family = AF_INET;
            out.sin_port = a6.sin6_port;
            // A mapped address carries the IPv4 one in bytes 12 to 15 of its 16, already in
            // network order like the port, so neither is swapped.
            std::memcpy(&out.sin_addr, a6.sin6_addr.s6_addr + 12, 4);
        } else {
            out.sin_family = AF_INET6;
        }
    }
    return out;
}

int Socket() {
    return Socket(AF_INET);
}

int Socket(int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Fail();
    if (const HandlePtr stale = Find(fd))
        Drop(stale); // a number closed behind the layer's back: forget its old state
    return fd;
}

int Connect(int sock, const sockaddr* addr, socklen_t len) {
    // On a non-blocking socket a connect still in progress also lands in Fail(); its outcome comes
    // later from ConnectResult.
    if (::connect(sock, addr, len) < 0)
        return Fail();
    return 0;
}

int SetNonBlocking(int sock, bool on) {
    const int flags = ::fcntl(sock, F_GETFL);
    // Changes only O_NONBLOCK and writes the other status flags back as read.
    if (flags < 0 || ::fcntl(sock, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0)
        return Fail();
    return 0;
}

int ConnectResult(int sock) {
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) < 0)
        return Fail();
    // Reading SO_ERROR also clears it, so a second call would report 0 for the same failed
    // connect.
    return error != 0 ? Fail(error) : 0;
}

int Bind(int sock, const sockaddr_in& addr) {
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0)
        return Fail();
    return 0;
}

int Bind(int sock, const sockaddr* addr, socklen_t len) {
    if (::bind(sock, addr, len) < 0)
        return Fail();
    return 0;
}

int Listen(int sock, int backlog) {
    if (::listen(sock, backlog) < 0)
        return Fail();
    return 0;
}

int Shutdown(int sock, int how) {
    return ::shutdown(sock, how) < 0 ? Fail() : 0;
}

int SetLingerAbortive(int sock) {
    // The platform's own record: two ints on Linux.
    const struct linger l { 1, 0 };
    // Linger on with a time of 0 makes close discard unsent data and reset the connection.
    return ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l) < 0 ? Fail() : 0;
}

int CloseSocket(int sock) {
    // The state goes before the descriptor: once closed, the number may at once belong to a new
    // socket.
    if (const HandlePtr h = Find(sock))
        Drop(h);
    return ::close(sock) < 0 ? Fail() : 0;
}

std::string PeerText(int sock) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) < 0) {
        Fail();
        return {};
    }
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr_in v4 = AsV4(peer);
    if (v4.sin_family == AF_INET)
        return ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) ? text : "";
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return ::inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text) ? text : "";
}

int GetHostName(std::string& name) {
    char buf[256] = {};
    // The length passed is one short of the buffer, so the last byte stays zero and a cut name is
    // still terminated.
    if (::gethostname(buf, 255) < 0)
        return Fail();
    name = buf;
    return 0;
}

} // namespace corvane::ws
