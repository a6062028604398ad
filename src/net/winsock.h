#pragma once
// The socket interface the components are written against, over POSIX sockets: error codes
// by their Windows Sockets numbers, a per-thread last error, and notifications to a hidden
// window (the stand-in for WSAAsyncSelect) delivered from the Qt event loop.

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

constexpr int INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

constexpr long FD_READ = 1;
constexpr long FD_WRITE = 2;
constexpr long FD_OOB = 4;
constexpr long FD_ACCEPT = 8;
constexpr long FD_CONNECT = 16;
constexpr long FD_CLOSE = 32;

// Error codes, numbered as Windows Sockets numbers them.
enum : int {
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEDESTADDRREQ = 10039,
    WSAEMSGSIZE = 10040,
    WSAEPROTOTYPE = 10041,
    WSAENOPROTOOPT = 10042,
    WSAEPROTONOSUPPORT = 10043,
    WSAESOCKTNOSUPPORT = 10044,
    WSAEOPNOTSUPP = 10045,
    WSAEPFNOSUPPORT = 10046,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETOOMANYREFS = 10059,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAELOOP = 10062,
    WSAENAMETOOLONG = 10063,
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
    WSAENOTEMPTY = 10066,
    WSAEPROCLIM = 10067,
    WSAEUSERS = 10068,
    WSAEDQUOT = 10069,
    WSAESTALE = 10070,
    WSAEREMOTE = 10071,
    WSASYSNOTREADY = 10091,
    WSAVERNOTSUPPORTED = 10092,
    WSANOTINITIALISED = 10093,
    WSAHOST_NOT_FOUND = 11001,
    WSATRY_AGAIN = 11002,
    WSANO_RECOVERY = 11003,
    WSANO_DATA = 11004,
};

// The Windows Sockets code of a POSIX errno value, mapped by name (Linux numbers differ).
int ErrorFromErrno(int e);
// The code of a getaddrinfo failure.
int ErrorFromGai(int gai, int savedErrno);

int WSAGetLastError();
void WSASetLastError(int code);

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
// A receive that keeps the notification contract: data the layer took from the kernel for a
// registered socket comes first; 0 means the peer closed.
long Recv(int sock, void* buf, std::size_t len, int flags);
// The bytes the layer took from the kernel for a socket and has not yet handed out. While
// the owner handles an FD_READ of the socket it may take them itself, one by one: each byte
// taken counts as a receive, and the next FD_READ is due at once while bytes are held. What
// one receive took bounds that, so one busy socket cannot starve the others.
struct THeld {
    const char* next = nullptr;
    const char* end = nullptr;
    // Winsock's re-enabling: the owner received (accepted) since the last FD_READ (FD_ACCEPT).
    bool received = true;
};
// The held bytes of sock while its FD_READ is being handled, else nullptr. Valid until that
// notification returns; emptied if the socket is closed meanwhile.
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
// Dotted text first, then the look-up's first IPv4 address. 0 when not resolved, with the
// reason as the calling thread's last error.
std::uint32_t ResolveName(const std::string& name);

// One address of a host, with the port left 0.
struct TAddress {
    sockaddr_storage Addr{};
    socklen_t Len = 0;
    int Family() const { return Addr.ss_family; }
    // The same address with the port set.
    TAddress WithPort(std::uint16_t port) const;
};
TAddress AddressV4(std::uint32_t ip);
// Every address of name, of both families, in the resolver's order: a literal IPv4 (dotted)
// or IPv6 address (also in brackets) without a look-up. Empty when not resolved, with the
// reason as the calling thread's last error.
std::vector<TAddress> ResolveAll(const std::string& name);

// The look-up step of ResolveName and ResolveAll (after the literal forms), for tests: it runs
// on the thread that resolves, a worker thread for ResolveAllAsync. nullptr restores the real
// look-up. The first form gives one IPv4 address (0: none), the second every address.
using TResolver = std::function<std::uint32_t(const std::string& name)>;
using TResolverAll = std::function<std::vector<TAddress>(const std::string& name)>;
void SetResolver(TResolver resolver);
void SetResolver(TResolverAll resolver);
void SetResolver(std::nullptr_t);

// ResolveAll on a worker thread; done(addresses, error) runs later on the thread of the event
// loop (the GUI thread), error being the last error the look-up left. done may outlive its
// socket: it must check whether its socket still wants the answer.
// At most kLookUpThreads look-ups run at once and the rest wait their turn; a name asked
// again while its look-up runs (one abandoned, say) gets that look-up's answer instead of a
// thread of its own. When no thread can be made, done gets the failure.
using TResolvedAll = std::function<void(const std::vector<TAddress>& addresses, int error)>;
void ResolveAllAsync(const std::string& name, TResolvedAll done);
constexpr int kLookUpThreads = 4;
// Look-up threads running now (for tests).
int LookUpThreads();
// How a look-up thread is started, for tests: it raises std::system_error when no thread can
// be made, as std::thread does, and runs under the layer's lock, so it must not run work
// itself. nullptr restores std::thread.
using TThreadStarter = std::function<void(std::function<void()> work)>;
void SetThreadStarter(TThreadStarter starter);
int GetHostName(std::string& name);
bool WSAIsBlocking();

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

} // namespace corvane::ws
