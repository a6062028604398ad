#pragma once
// Host names to addresses: the literal forms at once, names through the system's resolver on
// the calling thread or on a small pool of look-up threads, with seams for tests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace corvane::ws {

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

// The look-up step of ResolveAll (after the literal forms), for tests: it runs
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

} // namespace corvane::ws
