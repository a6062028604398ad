#pragma once
// What --metrics gives, one watch's metrics and the process's served at an address, made by
// the module lib/corvane/metrics.so (src/metrics/module, over prometheus-cpp and civetweb),
// which is opened only then: a program without --metrics never loads those libraries.

#include "core/watch_hub.h"
#include "listen_address.h"

#include <memory>
#include <string>

namespace corvane {

class TWatch;

class TMetricsServer {
public:
    virtual ~TMetricsServer() = default;
    // Where it listens, the port chosen when 0 was asked for.
    virtual const TListenAddress& Address() const = 0;
    // The listener that keeps the metrics of Watch; both must outlive the hub's subscription.
    virtual TWatchListener Listener(const TWatch& Watch) = 0;
};

// Listens at once; raises EMetricsError when it cannot (the port in use, say, or no module:
// "metrics are not available: <why>").
std::unique_ptr<TMetricsServer> ServeMetrics(const TListenAddress& At, const std::string& Network,
                                             const std::string& Address);

// What the module calls of the program's, which it does not link.
struct TMetricsHost {
    AnsiString (*NetworkName)(const TWatch& Watch);
    AnsiString (*UpperCase)(std::string_view Text);
    AnsiString (*VisibleName)(const AnsiString& Name);
};

} // namespace corvane

// The module's one entry point: nullptr, with the reason in Error, when it cannot listen.
extern "C" corvane::TMetricsServer*
corvane_metrics_serve(const corvane::TMetricsHost* Host, const corvane::TListenAddress& At,
                      const std::string& Network, const std::string& Address, std::string& Error);
