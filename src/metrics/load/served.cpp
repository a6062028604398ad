/*
 * Opens the metrics module at run time and has its entry point make the server. A null entry or a
 * null server becomes an EMetricsError that carries the reason left in error.
 */
#include "served.h"

#include "core/uWatch.h"
#include "platform/modules.h"
#include "platform/visible.h"

namespace corvane {

namespace {

// Static, because the module keeps the pointer and calls through it after ServeMetrics returns.
const TMetricsHost kHost = {
    .NetworkName = [](const TWatch& Watch) { return Watch.NetworkName(); },
    .UpperCase = UpperCase,
    .VisibleName = VisibleName,
};

} // namespace

std::unique_ptr<TMetricsServer> ServeMetrics(const TListenAddress& At, const std::string& Network,
                                             const std::string& Address) {
    std::string error;
    auto* serve = reinterpret_cast<decltype(&corvane_metrics_serve)>(
        ModuleEntry("metrics.so", "corvane_metrics_serve", error));
    if (!serve)
        throw EMetricsError("metrics are not available: " + error);
    std::unique_ptr<TMetricsServer> server(serve(&kHost, At, Network, Address, error));
    if (!server)
        throw EMetricsError(error);
    return server;
}

} // namespace corvane
