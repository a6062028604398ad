#pragma once
// A watch's events into its metrics: one more listener of the watch's hub, in both programs.

#include "core/watch_hub.h"
#include "endpoint.h"
#include "watch_metrics.h"

#include <memory>
#include <string>

namespace corvane {

// The listener that keeps Metrics of Watch; both must outlive the hub's subscription.
TWatchListener MetricsListener(TWatchMetrics& Metrics, const TWatch& Watch);

// One watch's metrics and the process's, served at an address: what --metrics gives.
class TServedMetrics {
public:
    // Listens at once; raises EMetricsError when it cannot.
    TServedMetrics(const TListenAddress& At, const std::string& Network,
                   const std::string& Address);
    TWatchMetrics& Metrics() { return FMetrics; }
    const TMetricsEndpoint& Endpoint() const { return *FEndpoint; }

private:
    TWatchMetrics FMetrics;
    // Its threads end before the registry they read.
    std::unique_ptr<TMetricsEndpoint> FEndpoint;
};

} // namespace corvane
