#include "watch_binding.h"

#include "core/uWatch.h"
#include "process_metrics.h"
#include "watch_metrics.h"

#include <prometheus/registry.h>

namespace corvane {

namespace {

// Keeps the listener there was and calls it first.
template <typename Slot, typename Next> void Chain(Slot& To, Next Then) {
    To = [before = std::move(To), then = std::move(Then)](const auto&... a) mutable {
        if (before)
            before(a...);
        then(a...);
    };
}

} // namespace

void BindMetrics(TWatch& Watch, TWatchMetrics& Metrics) {
    Chain(Watch.OnLine, [&Metrics](const TWatchLine& L) {
        if (L.Kind == TLineKind::Split)
            Metrics.SplitFound(L.Server, std::chrono::system_clock::now());
        else if (L.Kind == TLineKind::Over)
            Metrics.SplitOver(L.Server, std::chrono::seconds(L.Seconds.value_or(0)));
    });
    Chain(Watch.OnConnection, [&Metrics](bool Lost) {
        Metrics.Connected(!Lost);
        if (!Lost)
            Metrics.Reconnected();
    });
    Chain(Watch.OnStateChange,
          [&Watch, &Metrics, active = false, checked = std::optional<TWallTime>()]() mutable {
              const TWatchState s = Watch.State();
              if (s.Active != active) {
                  active = s.Active;
                  if (active)
                      Metrics.Started(std::chrono::system_clock::now());
                  else
                      Metrics.Stopped();
              }
              if (!active)
                  return;
              if (s.Checked && s.Checked != checked) {
                  checked = s.Checked;
                  Metrics.Connected(true);
                  Metrics.Listed(s.Servers.value_or(0), *s.Checked);
              }
          });
}

TServedMetrics::TServedMetrics(const TListenAddress& At, const std::string& Network,
                               const std::string& Address)
    : FMetrics(Network, Address), FEndpoint(std::make_unique<TMetricsEndpoint>(At)) {
    FEndpoint->Add(FMetrics.Registry());
    FEndpoint->Add(std::make_shared<TProcessMetrics>());
}

} // namespace corvane
