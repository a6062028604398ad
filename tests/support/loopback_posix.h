#pragma once
// Plain POSIX sockets on 127.0.0.1, shared by the tests and the benchmarks; no Qt, so that a
// benchmark built without the tests can use it too.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace loopback {

// Owns one descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : FFd(fd) {}
    Fd(Fd&& o) noexcept : FFd(std::exchange(o.FFd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            Reset();
            FFd = std::exchange(o.FFd, -1);
        }
        return *this;
    }
    ~Fd() { Reset(); }
    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    void Reset() {
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
    }

private:
    int FFd = -1;
};

// Port 0 lets bind pick an ephemeral port.
inline sockaddr_in Address(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The port fd is bound to, or 0.
inline std::uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0)
        return 0;
    return ntohs(a.sin_port);
}

// False with errno set.
inline bool BindLoopback(int fd, std::uint16_t port = 0) {
    const sockaddr_in a = Address(port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// False with errno set; a non-blocking socket says EINPROGRESS while it connects.
inline bool ConnectLoopback(int fd, std::uint16_t port) {
    const sockaddr_in a = Address(port);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// A blocking connection to port on 127.0.0.1, or an invalid Fd.
inline Fd ConnectTo(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid() || !ConnectLoopback(fd.Get(), port))
        return Fd();
    return fd;
}

// A blocking connection to port on ::1, or an invalid Fd.
inline Fd ConnectTo6(std::uint16_t port) {
    Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return Fd();
    return fd;
}

// A listening socket on ::1 only with an ephemeral port; its port through LocalPort6.
inline Fd Listen6() {
    Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.Get(), 16) != 0)
        return Fd();
    return fd;
}

inline std::uint16_t LocalPort6(int fd) {
    sockaddr_in6 a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin6_port);
}

// Listens on an ephemeral port of every local address, so that no other socket can bind that
// port while it lives; an invalid Fd on failure.
inline Fd HoldPort() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        ::listen(fd.Get(), 1) != 0)
        return Fd();
    return fd;
}

// Room for the thousands of descriptors a load run opens.
inline void RaiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

} // namespace loopback
