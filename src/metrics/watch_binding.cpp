#include "watch_binding.h"

#include "process_metrics.h"

#include <prometheus/registry.h>

namespace corvane {

namespace {

TWallTime Now() {
    return std::chrono::system_clock::now();
}

} // namespace

TWatchListener MetricsListener(TWatchMetrics& Metrics, const TWatch& Watch) {
    // The tally the metrics have taken in, to count on from.
    auto seen = std::make_shared<TWatchTally>();
    // The network's name as the series have it: its server's NETWORK= once the session has
    // it, which comes after the connection and may come before any event does.
    auto network = std::make_shared<std::string>();
    const auto name = [&Metrics, network](const std::string& Name) {
        if (!Name.empty() && Name != *network) {
            *network = Name;
            Metrics.SetNetwork(Name);
        }
    };
    TWatchListener l;
    // A run starts on "<host>:<port>": the address, and the network's name until its server
    // gives one.
    l.Started = [&Metrics, name](const AnsiString& Network) {
        name(Network);
        Metrics.SetAddress(Network);
        Metrics.Started(Now());
    };
    l.Stopped = [&Metrics] { Metrics.Stopped(); };
    l.Event = [&Metrics, name](const TWatchLine& E) {
        name(E.NetworkName);
        switch (E.What) {
        case TEvent::SplitFound:
            Metrics.SplitFound(E.Server, Now(), E.More->Root);
            break;
        case TEvent::SplitOver:
            Metrics.SplitOver(E.Server, std::chrono::seconds(E.More->Seconds.value_or(0)));
            break;
        case TEvent::ServersLost:
            // Servers the listing lags behind on are named by the splits that follow.
            Metrics.CountLost(int(E.More->Count.value_or(0)),
                              E.More->Lost == TLostWhy::NotYetListed);
            break;
        case TEvent::ServersBack:
            Metrics.CountBack(int(E.More->Count.value_or(0)));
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
    l.Tally = [&Metrics, &Watch, seen, name](const TWatchTally& R) {
        name(Watch.NetworkName());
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
