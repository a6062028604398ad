#pragma once
// The process's own metrics under the names every Prometheus client gives them (CPU time,
// memory, descriptors, start time), read from /proc at each scrape; and its threads, so that
// a bound on them can be watched. The client library of the build has none of its own.

#include <prometheus/collectable.h>

namespace corvane {

class TProcessMetrics : public prometheus::Collectable {
public:
    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    static std::vector<prometheus::MetricFamily> Read();
};

} // namespace corvane
