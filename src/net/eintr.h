#pragma once
// The system calls of the layer that a signal can interrupt, each retried until it is not:
// a signal handled elsewhere in the program (a child's SIGCHLD, a profiler's timer) must not
// look like a failed call. errno is the call's own when the result says it failed.

#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace corvane::ws::sys {

template <class Call> auto RetryEintr(Call call) {
    for (;;) {
        const auto result = call();
        if (!(result < 0 && errno == EINTR))
            return result;
    }
}

inline ssize_t Recv(int fd, void* buf, std::size_t len, int flags) {
    return RetryEintr([&] { return ::recv(fd, buf, len, flags); });
}

inline ssize_t Send(int fd, const void* data, std::size_t len, int flags) {
    return RetryEintr([&] { return ::send(fd, data, len, flags); });
}

inline int Accept(int fd, sockaddr* addr, socklen_t* len, int flags) {
    // The length is in and out: each try starts from what the caller gave.
    const socklen_t given = len ? *len : 0;
    return RetryEintr([&] {
        if (len)
            *len = given;
        return ::accept4(fd, addr, len, flags);
    });
}

inline int EpollWait(int epfd, epoll_event* events, int max, int timeoutMs) {
    return RetryEintr([&] { return ::epoll_wait(epfd, events, max, timeoutMs); });
}

// The time-out is not shortened by a retry: the callers wait for ever or not at all.
inline int Poll(pollfd* fds, nfds_t n, int timeoutMs) {
    return RetryEintr([&] { return ::poll(fds, n, timeoutMs); });
}

} // namespace corvane::ws::sys
