#pragma once
// What the network benchmarks share: the loopback address of a port, and room for the
// thousands of descriptors a load run opens.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/resource.h>

namespace bench {

inline sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline void RaiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

} // namespace bench
