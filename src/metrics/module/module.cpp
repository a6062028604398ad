// The module's entry: the served metrics behind the program's interface, and the program's
// calls its code makes (a watch's network name, the text helpers) taken from the host.

#include "core/uWatch.h"
#include "metrics/load/served.h"
#include "metrics/watch_binding.h"
#include "platform/visible.h"

namespace corvane {

namespace {

const TMetricsHost* gHost = nullptr;

class TServer : public TMetricsServer {
public:
    TServer(const TListenAddress& At, const std::string& Network, const std::string& Address)
        : FServed(At, Network, Address) {}
    const TListenAddress& Address() const override { return FServed.Endpoint().Address(); }
    TWatchListener Listener(const TWatch& Watch) override {
        return MetricsListener(FServed.Metrics(), Watch);
    }

private:
    TServedMetrics FServed;
};

} // namespace

AnsiString TWatch::NetworkName() const {
    return gHost->NetworkName(*this);
}

AnsiString UpperCase(std::string_view Text) {
    return gHost->UpperCase(Text);
}

AnsiString VisibleName(const AnsiString& Name) {
    return gHost->VisibleName(Name);
}

} // namespace corvane

extern "C" __attribute__((visibility("default"))) corvane::TMetricsServer*
corvane_metrics_serve(const corvane::TMetricsHost* Host, const corvane::TListenAddress& At,
                      const std::string& Network, const std::string& Address, std::string& Error) {
    corvane::gHost = Host;
    try {
        return new corvane::TServer(At, Network, Address);
    } catch (const corvane::EMetricsError& e) {
        Error = e.Message();
    } catch (const std::exception& e) {
        Error = ListenText(At) + " cannot be listened on: " + e.what();
    }
    return nullptr;
}
