#pragma once
// A watch's happenings into its metrics: one more listener of the watch, in both programs.

#include "endpoint.h"
#include "watch_metrics.h"

#include <memory>
#include <string>

namespace corvane {

class TWatch;

// Adds Metrics to the listeners Watch has now; both must outlive the watch's run.
void BindMetrics(TWatch& Watch, TWatchMetrics& Metrics);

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
