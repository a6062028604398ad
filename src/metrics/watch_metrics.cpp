/*
 * Turns a watch's events into Prometheus series. The constructor registers the families in one
 * registry and keeps pointers to their metrics; the event methods move those, and a scrape reads
 * the registry through TLabelled. Open splits are kept in FOpenSplits by upper-cased name, and
 * each is either shown, with its label in FLabelOwner, or listed in FWaiting; SplitFound,
 * SplitOver and Stopped keep the three in step. No lock guards them, so calls to the event methods
 * must not overlap.
 */
#include "watch_metrics.h"

#include "platform/sysutils.h"
#include "platform/visible.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <mutex>

namespace corvane {

namespace {

double UnixSeconds(TWallTime At) {
    return std::chrono::duration<double>(At.time_since_epoch()).count();
}

// The one series of a family of its own.
template <typename Builder>
auto& One(Builder&& B, prometheus::Registry& R, const prometheus::Labels& L, const char* Name,
          const char* Help) {
    // The reference is to a metric the registry owns, so it outlives the temporary builder.
    return B.Name(Name).Help(Help).Labels(L).Register(R).Add({});
}

// A series of a family of its own, and the member that keeps it.
template <typename TMetric> struct TSeries {
    // A pointer to member lets the constructor's tables name the field each row fills.
    TMetric* TWatchMetrics::*Member;
    const char* Name;
    const char* Help;
};

} // namespace

const std::vector<double>& TWatchMetrics::DurationBuckets() {
    // Upper bounds in seconds, from one second to a week, in the ascending order a histogram
    // needs: a split of 90 seconds falls in the bucket that ends at 120.
    static const std::vector<double> buckets{1,   5,    10,   30,   60,    120,   300,
                                             600, 1800, 3600, 7200, 21600, 86400, 604800};
    return buckets;
}

// The registry as a scrape reads it: the network's and the address's labels are put in
// front of each series' labels at the scrape, so that a name learnt later, or a new server of
// the next run, needs no new series. The loop sets them, the endpoint's threads read them.
class TWatchMetrics::TLabelled : public prometheus::Collectable {
public:
    TLabelled(std::shared_ptr<prometheus::Registry> From, std::string Network, std::string Address)
        : FFrom(std::move(From)), FNetwork(std::move(Network)), FAddress(std::move(Address)) {}
    void SetNetwork(const std::string& Network) {
        const std::lock_guard lock(FMutex);
        FNetwork = Network;
    }
    void SetAddress(const std::string& Address) {
        const std::lock_guard lock(FMutex);
        FAddress = Address;
    }
    std::vector<prometheus::MetricFamily> Collect() const override {
        // These are copies, so the labels added below never reach the registry. They are collected
        // before FMutex is taken, so that the setters do not wait for it.
        std::vector<prometheus::MetricFamily> families = FFrom->Collect();
        std::string network, address;
        {
            // One copy of both names serves the whole scrape, so a change halfway cannot give its
            // series differing labels.
            const std::lock_guard lock(FMutex);
            network = FNetwork;
            address = FAddress;
        }
        for (auto& f : families) {
            for (auto& m : f.metric)
                m.label.insert(m.label.begin(), {{"network", network}, {"address", address}});
        }
        return families;
    }

private:
    std::shared_ptr<prometheus::Registry> FFrom;
    mutable std::mutex FMutex;
    std::string FNetwork;
    std::string FAddress;
};

TWatchMetrics::TWatchMetrics(const std::string& Network, const std::string& Address)
    : FRegistry(std::make_shared<prometheus::Registry>()),
      FLabelled(std::make_shared<TLabelled>(FRegistry, Network, Address)) {
    using namespace prometheus;
    const Labels l;
    prometheus::Registry& r = *FRegistry;
    const TSeries<prometheus::Gauge> gauges[] = {
        {&TWatchMetrics::FConnected, "corvane_connected",
         "1 while the watch is connected to its server and answered, 0 while it is not."},
        {&TWatchMetrics::FListed, "corvane_servers_listed",
         "Servers named by the last LINKS listing."},
        {&TWatchMetrics::FCounted, "corvane_servers_counted",
         "Servers counted by the last LUSERS answer."},
        {&TWatchMetrics::FOpen, "corvane_splits_open", "Servers found split and not back yet."},
        {&TWatchMetrics::FOpenUnseries, "corvane_splits_open_without_series",
         "Open splits beyond the 1000 shown by corvane_split_started_timestamp_seconds."},
        {&TWatchMetrics::FLostByCount, "corvane_servers_lost_unlisted",
         "Servers gone by the server count alone (not named by the listing) and not back yet."},
        {&TWatchMetrics::FHidden, "corvane_links_hidden",
         "1 while the network hides its server links: splits are seen by count only."},
        {&TWatchMetrics::FLagging, "corvane_links_lagging",
         "1 while the network's links list lags behind its server count."},
        {&TWatchMetrics::FLastAnswer, "corvane_last_answer_timestamp_seconds",
         "When the server last answered LINKS or LUSERS (Unix time); the start of the watch "
         "before its first answer."},
    };
    // Each metric starts at zero and is scraped before its first event; the field only points to
    // what the registry owns.
    for (const auto& g : gauges)
        this->*g.Member = &One(BuildGauge(), r, l, g.Name, g.Help);
    const TSeries<prometheus::Counter> counters[] = {
        {&TWatchMetrics::FFound, "corvane_splits_found_total", "Splits found."},
        {&TWatchMetrics::FOver, "corvane_splits_over_total", "Splits over."},
        {&TWatchMetrics::FLinksAsked, "corvane_links_asked_total", "LINKS requests sent."},
        {&TWatchMetrics::FLinksAnswered, "corvane_links_answered_total",
         "LINKS listings received whole."},
        {&TWatchMetrics::FLinksRefused, "corvane_links_refused_total",
         "LINKS requests refused (try again, or not at all)."},
        {&TWatchMetrics::FLusersAsked, "corvane_lusers_asked_total", "LUSERS requests sent."},
        {&TWatchMetrics::FLusersGivenUp, "corvane_lusers_given_up_total",
         "LUSERS requests that gave no server count the watch can read."},
        {&TWatchMetrics::FReconnects, "corvane_reconnects_total",
         "Connections made again after a loss."},
        {&TWatchMetrics::FIdentAnswered, "corvane_ident_answered_total",
         "Ident queries answered with the user name."},
        {&TWatchMetrics::FIdentRefused, "corvane_ident_refused_total",
         "Ident queries refused with an error (a line past the bound)."},
    };
    for (const auto& c : counters)
        this->*c.Member = &One(BuildCounter(), r, l, c.Name, c.Help);
    FDurations = &BuildHistogram()
                      .Name("corvane_split_duration_seconds")
                      .Help("How long the splits that are over lasted.")
                      .Labels(l)
                      .Register(r)
                      .Add({}, DurationBuckets());
    // The family starts without series: Show adds them, SplitOver and Stopped remove them.
    FStartedFamily = &BuildGauge()
                          .Name("corvane_split_started_timestamp_seconds")
                          .Help("When each open split began (Unix time), one series a server; "
                                "root: the highest server that left with it, where known.")
                          .Labels(l)
                          .Register(r);
}

TWatchMetrics::~TWatchMetrics() = default;

std::shared_ptr<prometheus::Collectable> TWatchMetrics::Collectable() const {
    return FLabelled;
}

void TWatchMetrics::SetNetwork(const std::string& Network) {
    FLabelled->SetNetwork(Network);
}

void TWatchMetrics::SetAddress(const std::string& Address) {
    FLabelled->SetAddress(Address);
}

void TWatchMetrics::Started(TWallTime At) {
    FLastAnswer->Set(UnixSeconds(At));
}

// Open splits are dropped without being counted as over or timed; the totals run on into the next
// run.
void TWatchMetrics::Stopped() {
    FConnected->Set(0);
    // The series go before the map is cleared, since it holds the pointers needed to remove them.
    for (auto& [key, split] : FOpenSplits) {
        if (split.Series)
            FStartedFamily->Remove(split.Series);
    }
    FOpenSplits.clear();
    FLabelOwner.clear();
    FWaiting.clear();
    FOpen->Set(0);
    FOpenUnseries->Set(0);
    FCountLost = FNamedLater = 0;
    ShowCountLost();
}

void TWatchMetrics::Connected(bool Value) {
    FConnected->Set(Value ? 1 : 0);
}

// Servers still to be named are given up, but FCountLost stands until CountBack or Stopped.
void TWatchMetrics::Reconnected() {
    FReconnects->Increment();
    FNamedLater = 0;
    ShowCountLost();
}

// Shared by Listed and Counted, so either kind of answer renews the time.
void TWatchMetrics::Answered(TWallTime At) {
    FLastAnswer->Set(UnixSeconds(At));
}

void TWatchMetrics::Listed(std::size_t Servers, TWallTime At) {
    FListed->Set(static_cast<double>(Servers));
    FLinksAnswered->Increment();
    Answered(At);
}

void TWatchMetrics::Counted(int Servers, TWallTime At) {
    FCounted->Set(Servers);
    Answered(At);
}

// Tries to give an open split its series. On false Split is unchanged and belongs in FWaiting.
// Label, Root and Began must be filled in before the call.
bool TWatchMetrics::Show(const std::string& Key, TOpen& Split) {
    // A label owns one series at most: if two splits shared it, the end of one would free the
    // label the other still uses.
    if (FLabelOwner.size() >= kMaxSplitSeries || FLabelOwner.contains(Split.Label))
        return false;
    prometheus::Labels labels{{"server", Split.Label}};
    if (!Split.Root.empty())
        labels.emplace("root", Split.Root);
    // The pointer stays good until Remove, and doubles as the mark that this split is shown.
    Split.Series = &FStartedFamily->Add(labels);
    Split.Series->Set(Split.Began);
    FLabelOwner.emplace(Split.Label, Key);
    return true;
}

namespace {

// A label is UTF-8 that no other name looks like, and short: the names come from peers.
std::string NameLabel(const std::string& Name) {
    // Two long names can be cut to the same label, so splits are told apart by key and not by
    // label.
    std::string label = VisibleName(Name);
    if (label.size() > TWatchMetrics::kMaxLabel)
        label.resize(TWatchMetrics::kMaxLabel);
    return label;
}

} // namespace

void TWatchMetrics::SplitFound(const std::string& Server, TWallTime At, const std::string& Root) {
    // Counts repeats too: two reports of one server add 2 here but leave one open split.
    FFound->Increment();
    // A named split accounts for one server CountLost took in as named later: of 3 awaited, 2
    // remain.
    if (FNamedLater > 0) {
        --FNamedLater;
        ShowCountLost();
    }
    // "Hub.Example" and "hub.example" are one split; the label is made from the name as given.
    const std::string key = UpperCase(Server);
    if (FOpenSplits.contains(key))
        return;
    TOpen& split = FOpenSplits[key];
    split.Label = NameLabel(Server);
    if (!Root.empty())
        split.Root = NameLabel(Root);
    split.Began = UnixSeconds(At);
    if (!Show(key, split))
        FWaiting.emplace(split.Began, key);
    FOpen->Set(static_cast<double>(FOpenSplits.size()));
    FOpenUnseries->Set(static_cast<double>(FWaiting.size()));
}

void TWatchMetrics::SplitOver(const std::string& Server, std::chrono::seconds Lasted) {
    // Counted and timed before the lookup, so the end of a split that is not in FOpenSplits still
    // shows in both.
    FOver->Increment();
    FDurations->Observe(static_cast<double>(Lasted.count()));
    const auto it = FOpenSplits.find(UpperCase(Server));
    if (it == FOpenSplits.end())
        return;
    // A shown split gives up its series and label, an unshown one its place in FWaiting. Both
    // steps read the entry, so it is erased after them.
    if (it->second.Series) {
        FStartedFamily->Remove(it->second.Series);
        FLabelOwner.erase(it->second.Label);
    } else {
        FWaiting.erase({it->second.Began, it->first});
    }
    FOpenSplits.erase(it);
    // The oldest split without a series takes the room. One whose label a series still has
    // waits on; a few tries, so that names cut to one label cannot make this a walk of all.
    int tries = 16;
    // If the first three waiting labels are taken, the fourth split gets the series. at() relies
    // on each waiting key being in FOpenSplits, and the loop must end after the erase, which
    // invalidates w.
    for (auto w = FWaiting.begin(); w != FWaiting.end() && tries-- > 0; ++w) {
        if (Show(w->second, FOpenSplits.at(w->second))) {
            FWaiting.erase(w);
            break;
        }
    }
    FOpen->Set(static_cast<double>(FOpenSplits.size()));
    FOpenUnseries->Set(static_cast<double>(FWaiting.size()));
}

// One gauge shows the sum of both tallies, so a method that changes either must call this.
void TWatchMetrics::ShowCountLost() {
    FLostByCount->Set(FCountLost + FNamedLater);
}

// FNamedLater takes servers that later SplitFound calls count down by name, FCountLost those known
// by number alone. A negative count adds nothing.
void TWatchMetrics::CountLost(int Servers, bool NamedLater) {
    (NamedLater ? FNamedLater : FCountLost) += std::max(Servers, 0);
    ShowCountLost();
}

void TWatchMetrics::CountBack(int Servers) {
    // Returns are taken from FCountLost first and the rest from FNamedLater: with 3 and 4 lost and
    // 5 back, they become 0 and 2, and the gauge shows 2.
    const int back = std::min(std::max(Servers, 0), FCountLost);
    FCountLost -= back;
    FNamedLater = std::max(0, FNamedLater - (Servers - back));
    ShowCountLost();
}

// Takes an increase, not a total, as do the other methods with N: the listener subtracts the tally
// it saw last, so 7 after 5 arrives as 2.
void TWatchMetrics::LinksAsked(std::uint64_t N) {
    FLinksAsked->Increment(static_cast<double>(N));
}
void TWatchMetrics::LinksRefused(std::uint64_t N) {
    FLinksRefused->Increment(static_cast<double>(N));
}
void TWatchMetrics::LusersAsked(std::uint64_t N) {
    FLusersAsked->Increment(static_cast<double>(N));
}
void TWatchMetrics::LusersGivenUp(std::uint64_t N) {
    FLusersGivenUp->Increment(static_cast<double>(N));
}
void TWatchMetrics::LinksHidden(bool Value) {
    FHidden->Set(Value ? 1 : 0);
}
void TWatchMetrics::LinksLagging(bool Value) {
    FLagging->Set(Value ? 1 : 0);
}
// Called once for each answered query, so it needs no N.
void TWatchMetrics::IdentAnswered() {
    FIdentAnswered->Increment();
}
void TWatchMetrics::IdentRefused(std::uint64_t N) {
    FIdentRefused->Increment(static_cast<double>(N));
}

} // namespace corvane
