#include "watch_binding.h"

#include "process_metrics.h"

#include <prometheus/registry.h>

namespace corvane {

namespace {

TWallTime Now() {
    return std::chrono::system_clock::now();
}

} // namespace

TWatchListener MetricsListener(TWatchMetrics& Metrics) {
    // The tally the metrics have taken in, to count on from.
    auto seen = std::make_shared<TWatchTally>();
    TWatchListener l;
    l.Started = [&Metrics](const AnsiString&) { Metrics.Started(Now()); };
    l.Stopped = [&Metrics] { Metrics.Stopped(); };
    l.Event = [&Metrics, network = std::string()](const TWatchLine& E) mutable {
        if (!E.NetworkName.empty() && E.NetworkName != network) {
            network = E.NetworkName;
            Metrics.SetNetwork(network);
        }
        switch (E.What) {
        case TEvent::SplitFound:
            Metrics.SplitFound(E.Server, Now());
            break;
        case TEvent::SplitOver:
            Metrics.SplitOver(E.Server, std::chrono::seconds(E.Seconds.value_or(0)));
            break;
        case TEvent::ServersLost:
            // Servers the listing lags behind on are named by the splits that follow.
            Metrics.CountLost(int(E.Count.value_or(0)), E.Lost == TLostWhy::NotYetListed);
            break;
        case TEvent::ServersBack:
            Metrics.CountBack(int(E.Count.value_or(0)));
            break;
        case TEvent::LinksHidden:
            Metrics.LinksHidden(true);
            break;
        case TEvent::LinksLag:
            Metrics.LinksLagging(true);
            break;
        case TEvent::IdentReplied:
            Metrics.IdentAnswered();
            break;
        default:
            break;
        }
    };
    l.Connection = [&Metrics](bool Lost) {
        Metrics.Connected(!Lost);
        if (!Lost)
            Metrics.Reconnected();
    };
    l.Tally = [&Metrics, seen](const TWatchTally& R) {
        if (R.LinksAsked > seen->LinksAsked)
            Metrics.LinksAsked(R.LinksAsked - seen->LinksAsked);
        if (R.LinksRefused > seen->LinksRefused)
            Metrics.LinksRefused(R.LinksRefused - seen->LinksRefused);
        if (R.LusersAsked > seen->LusersAsked)
            Metrics.LusersAsked(R.LusersAsked - seen->LusersAsked);
        if (R.IdentRefused > seen->IdentRefused)
            Metrics.IdentRefused(R.IdentRefused - seen->IdentRefused);
        if (R.LusersGivenUp > seen->LusersGivenUp)
            Metrics.LusersGivenUp(R.LusersGivenUp - seen->LusersGivenUp);
        // An answer: the connection stands, whether or not it was lost before.
        if (R.LinksAnswered > seen->LinksAnswered)
            Metrics.Listed(R.Listed, Now());
        if (R.Counts > seen->Counts)
            Metrics.Counted(R.Counted, Now());
        if (R.LinksAnswered > seen->LinksAnswered || R.Counts > seen->Counts)
            Metrics.Connected(true);
        *seen = R;
    };
    return l;
}

TServedMetrics::TServedMetrics(const TListenAddress& At, const std::string& Network,
                               const std::string& Address)
    : FMetrics(Network, Address), FEndpoint(std::make_unique<TMetricsEndpoint>(At)) {
    FEndpoint->Add(FMetrics.Collectable());
    FEndpoint->Add(std::make_shared<TProcessMetrics>());
}

} // namespace corvane
