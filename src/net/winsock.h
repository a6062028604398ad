#pragma once
// The socket interface the components are written against, over POSIX sockets: error codes
// by their Windows Sockets numbers and a per-thread last error (errors.h), host look-ups
// (lookup.h), and notifications to a hidden window (the stand-in for WSAAsyncSelect)
// delivered from the Qt event loop (event_loop.cpp, the send queue in send_queue.cpp, TLS
// reads and writes in tls_io.cpp, the plain calls in winsock.cpp).

#include "errors.h"
#include "lookup.h"
#include "platform/messages.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

typedef struct ssl_st SSL;

namespace corvane::ws {

constexpr long FD_READ = 1;
constexpr long FD_WRITE = 2;
constexpr long FD_OOB = 4;
constexpr long FD_ACCEPT = 8;
constexpr long FD_CONNECT = 16;
constexpr long FD_CLOSE = 32;

// Byte budget of the send queue kept for a socket that cannot take a line at once.
constexpr std::size_t kSendQueueLimit = 1 << 20;
// What one wake-up takes from the kernel for one connection before dispatching it.
constexpr std::size_t kReceiveChunk = 64 * 1024;

int Socket();
// A stream socket of the family (AF_INET, AF_INET6).
int Socket(int family);
// Registers sock for notifications of the events in mask to wnd as message msg, and makes it
// non-blocking. A mask of 0 cancels the registration.
int WSAAsyncSelect(int sock, HWND wnd, std::uint32_t msg, long mask);
int Connect(int sock, const sockaddr* addr, socklen_t len);
// The ioctlsocket FIONBIO stand-in.
int SetNonBlocking(int sock, bool on);
// The outcome of a non-blocking connect once the socket is writable: 0, or SOCKET_ERROR with
// the failure as the last error.
int ConnectResult(int sock);
int Bind(int sock, const sockaddr_in& addr);
int Bind(int sock, const sockaddr* addr, socklen_t len);
int Listen(int sock, int backlog);
// Takes a waiting connection; it inherits the listening socket's registration. An IPv4 peer
// of a dual-stack socket comes as its IPv4 record; an IPv6 peer leaves only the family.
int Accept(int sock, sockaddr_in* addr);
// A receive under the held-bytes rule (THeld): the held bytes first; 0 means the peer closed.
long Recv(int sock, void* buf, std::size_t len, int flags);
// The held-bytes rule. The users of a socket take one byte per FD_READ, relying on FD_READ to
// come again while unread data remains. So that a byte does not cost a turn of the loop, one
// wake-up takes from the kernel what one receive brings (at most kReceiveChunk) and holds it
// here; FD_READ is then handed out once per held byte, within that one wake-up, for as long as
// the handler receives (a Recv, or a byte taken from these bytes by its owner, which counts as
// one). A handler that does not receive ends the batch: the next FD_READ waits for a receive
// outside it, as Winsock's re-enabling does. FD_CLOSE comes after the last held byte, or at
// once when the owner stopped receiving. A socket closed meanwhile holds nothing more. What
// one receive took bounds a batch, so one busy socket cannot starve the others.
struct THeld {
    const char* next = nullptr;
    const char* end = nullptr;
    // Winsock's re-enabling: the owner received (accepted) since the last FD_READ (FD_ACCEPT).
    bool received = true;
};
// The held bytes of sock while its FD_READ is being handled, else nullptr; valid until that
// notification returns.
THeld* HeldInRead(int sock);
// Sends all of data or, on a registered socket that cannot take it at once, queues the rest
// in order; never raises SIGPIPE. Returns len, or SOCKET_ERROR.
long Send(int sock, const void* data, std::size_t len);
int Shutdown(int sock, int how);
int SetLingerAbortive(int sock);
int CloseSocket(int sock);
// The peer's address as text: dotted for IPv4 (also mapped into IPv6), else IPv6 text. Empty
// when it cannot be had.
std::string PeerText(int sock);
int GetHostName(std::string& name);

// Bytes queued for sock and not yet taken by the kernel (for tests and diagnostics).
std::size_t QueuedBytes(int sock);
// Whether bytes have come for sock that nobody has received yet, in the layer or the kernel.
bool HasUnread(int sock);
// Number of sockets that are registered for notifications.
std::size_t RegisteredCount();

// From now on the registered socket sock reads and writes through the TLS session ssl, whose
// handshake is done: readers see the decrypted bytes with the notifications' usual meaning.
// The socket owns the session and frees it when it is closed.
void AttachTls(int sock, SSL* ssl);
// Why the TLS session of sock rejected a record it read ("bad record mac"), which ended the
// stream; empty when none did.
std::string TlsFailure(int sock);

} // namespace corvane::ws
