// Reads and writes of a registered socket through its TLS session, once the handshake is
// done: what the readers see is what a plain socket would give them.

#include "net/handle.h"

#include <algorithm>
#include <cerrno>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace corvane::ws {

// What the TLS session has decrypted, up to a chunk; the end of the stream as the plain
// socket's would be (an orderly close, a reset, or a failure of the session taken for one).
void FillFromTls(Handle* h) {
    h->tlsWantsWrite = false;
    char buf[kReceiveChunk];
    std::size_t got = 0;
    while (got < sizeof buf) {
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(h->tls.get(), buf + got, int(sizeof buf - got));
        if (n > 0) {
            got += std::size_t(n);
            continue;
        }
        const int e = SSL_get_error(h->tls.get(), n);
        if (e == SSL_ERROR_WANT_READ)
            break;
        if (e == SSL_ERROR_WANT_WRITE) {
            h->tlsWantsWrite = true;
            break;
        }
        // Anything else ends the session for good (OpenSSL allows no further I/O on it).
        const int saved = errno;
        h->eof = true;
        if (e == SSL_ERROR_SYSCALL && saved != 0)
            h->eofError = ErrorFromErrno(saved);
        else if (e == SSL_ERROR_SSL)
            h->eofError = WSAECONNABORTED;
        // Tampering or garbage must not read like the server's own close.
        if (e == SSL_ERROR_SSL) {
            const char* reason = ERR_reason_error_string(ERR_peek_error());
            h->tlsFailure = reason ? reason : "protocol error";
        }
        ERR_clear_error();
        break;
    }
    if (got > 0) {
        h->rx.assign(buf, got);
        h->held.next = h->rx.data();
        h->held.end = h->held.next + got;
    }
}

// Writes what is queued through the TLS session; a failed connection drops the queue (the
// read side reports the failure).
void FlushTls(Handle* h) {
    while (!h->tx.empty()) {
        ERR_clear_error();
        const int n = SSL_write(h->tls.get(), h->tx.data(),
                                int(std::min<std::size_t>(h->tx.size(), 1 << 30)));
        if (n > 0) {
            h->tx.erase(0, std::size_t(n));
            continue;
        }
        const int e = SSL_get_error(h->tls.get(), n);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)
            return;
        ERR_clear_error();
        std::string().swap(h->tx); // the connection failed; the read side reports it
        return;
    }
    std::string().swap(h->tx); // its room goes back with the last byte
    h->writePending = true;
}

} // namespace corvane::ws
