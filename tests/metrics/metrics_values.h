#pragma once
// Reads a metric back from a registry as a scraper sees it: by name and labels.

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <limits>
#include <map>
#include <optional>
#include <string>

namespace metrics_test {

using TLabels = std::map<std::string, std::string>;

// The series of Name whose labels include Labels (the first one), if there is one.
inline std::optional<prometheus::ClientMetric>
Find(const prometheus::Collectable& From, const std::string& Name, const TLabels& Labels = {}) {
    for (const prometheus::MetricFamily& f : From.Collect()) {
        if (f.name != Name)
            continue;
        for (const prometheus::ClientMetric& m : f.metric) {
            std::size_t matched = 0;
            for (const auto& l : m.label) {
                const auto it = Labels.find(l.name);
                if (it != Labels.end() && it->second == l.value)
                    ++matched;
            }
            if (matched == Labels.size())
                return m;
        }
    }
    return std::nullopt;
}

// A counter's or gauge's value; NaN where there is no such series.
inline double Value(const prometheus::Collectable& From, const std::string& Name,
                    const TLabels& Labels = {}) {
    const auto m = Find(From, Name, Labels);
    if (!m)
        return std::numeric_limits<double>::quiet_NaN();
    return Name.ends_with("_total") ? m->counter.value : m->gauge.value;
}

// How many series Name has.
inline std::size_t SeriesCount(const prometheus::Collectable& From, const std::string& Name) {
    for (const prometheus::MetricFamily& f : From.Collect()) {
        if (f.name == Name)
            return f.metric.size();
    }
    return 0;
}

} // namespace metrics_test
