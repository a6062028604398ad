#pragma once
// The HTTP endpoint Prometheus scrapes: GET /metrics, served by the client library's exposer
// on threads of its own, so that a scrape never waits for the watch's loop. Its server is
// held to a few connections and a few KiB each: a client that sends too much, too slowly, or
// reads nothing is closed after kRequestTimeout, and the rest wait in the kernel's backlog.

#include "metrics/load/listen_address.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
class Collectable;
class Exposer;
} // namespace prometheus

namespace corvane {

class TMetricsEndpoint {
public:
    // Listens at once; raises EMetricsError when it cannot (the port in use, say).
    explicit TMetricsEndpoint(const TListenAddress& At);
    ~TMetricsEndpoint();
    TMetricsEndpoint(const TMetricsEndpoint&) = delete;
    TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

    // Served from now on, and kept alive for as long as the endpoint.
    void Add(std::shared_ptr<prometheus::Collectable> Source);
    // Where it listens, the port chosen when 0 was asked for.
    const TListenAddress& Address() const { return FAddress; }

    // Connections served at once, and taken from the backlog to wait for them.
    static constexpr int kThreads = 2;
    static constexpr int kQueue = 4;
    // The largest request head read; a longer one closes the connection.
    static constexpr int kMaxRequest = 4096;
    // Reading a request and writing its answer each end after this.
    static constexpr std::chrono::milliseconds kRequestTimeout{2000};

private:
    TListenAddress FAddress;
    std::unique_ptr<prometheus::Exposer> FExposer;
    std::vector<std::shared_ptr<prometheus::Collectable>> FSources;
};

} // namespace corvane
