// The send side of the layer: a line goes out whole at once or, on a registered socket whose
// kernel buffer is full, waits in the socket's queue, in order, within a byte budget; the
// queue goes out as the socket becomes writable again, and FD_WRITE says when it has.

#include "eintr.h"
#include "handle.h"

#include <cerrno>

namespace corvane::ws {

void Flush(Handle* h) {
    if (h->tls)
        return FlushTls(h);
    while (!h->tx.empty()) {
        const ssize_t n = sys::Send(h->fd, h->tx.data(), h->tx.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            h->tx.erase(0, std::size_t(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        std::string().swap(h->tx); // the connection failed; the read side reports it
        return;
    }
    std::string().swap(h->tx); // its room goes back with the last byte
    h->writePending = true;
}

long Send(int sock, const void* data, std::size_t len) {
    Handle* h = FindRaw(sock);
    const char* p = static_cast<const char*>(data);
    if (h && !h->tx.empty()) {
        // Behind bytes still queued: keep the order, and drop a line whole rather than in part.
        if (h->tx.size() + len > kSendQueueLimit)
            return long(len);
        h->tx.append(p, len);
        return long(len);
    }
    if (h && h->tls) {
        const bool owed = h->writePending;
        h->tx.assign(p, len);
        FlushTls(h);
        if (h->tx.empty())
            h->writePending = owed; // sent at once: no FD_WRITE is owed for it
        UpdateNotifiers(h);
        return long(len);
    }
    std::size_t done = 0;
    while (done < len) {
        const int flags = MSG_NOSIGNAL | (h ? MSG_DONTWAIT : 0);
        const ssize_t n = sys::Send(sock, p + done, len - done, flags);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (h && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            h->tx.assign(p + done, len - done);
            UpdateNotifiers(h);
            return long(len);
        }
        return Fail();
    }
    return long(len);
}

std::size_t QueuedBytes(int sock) {
    const HandlePtr h = Find(sock);
    return h ? h->tx.size() : 0;
}

} // namespace corvane::ws
