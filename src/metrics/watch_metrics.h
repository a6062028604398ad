#pragma once
// What a watch has seen, as Prometheus metrics: one registry per watch, every series labelled
// with the watch's network and address. Written from the watch's loop, read by the endpoint's
// threads at a scrape; the library's metrics are atomic, so neither waits for the other but
// for the moment a series is added or removed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace prometheus {
class Collectable;
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T> class Family;
} // namespace prometheus

namespace corvane {

using TWallTime = std::chrono::system_clock::time_point;

class TWatchMetrics {
public:
    // Network: the name of the network watched until SetNetwork; Address: the "<host>:<port>"
    // connected to.
    TWatchMetrics(const std::string& Network, const std::string& Address);
    ~TWatchMetrics();
    TWatchMetrics(const TWatchMetrics&) = delete;
    TWatchMetrics& operator=(const TWatchMetrics&) = delete;

    // What a scrape reads: every series, with the network's name as it is at the scrape.
    std::shared_ptr<prometheus::Collectable> Collectable() const;
    // The network's name from now on (its server's NETWORK=, once known), and the address of
    // the server watched (that of a new run); the series keep.
    void SetNetwork(const std::string& Network);
    void SetAddress(const std::string& Address);

    // The watch is started; the time of the last answer begins there, so that a watch that
    // never gets one is seen as blind.
    void Started(TWallTime At);
    // Stopped: nothing is connected and no split is open any more for this watch.
    void Stopped();
    void Connected(bool Value);
    // A new connection after a loss: what the old one's count said is yet to be named, the
    // new one does not name.
    void Reconnected();
    // A listing compared, with so many names; a server count read.
    void Listed(std::size_t Servers, TWallTime At);
    void Counted(int Servers, TWallTime At);
    // Root: the highest server that left with it, where the network's tree is known.
    void SplitFound(const std::string& Server, TWallTime At, const std::string& Root = {});
    void SplitOver(const std::string& Server, std::chrono::seconds Lasted);
    // Servers gone or back by the count alone (names hidden, not yet or never listed). Those
    // NamedLater are taken back one by one by the splits found after them.
    void CountLost(int Servers, bool NamedLater = false);
    void CountBack(int Servers);
    void LinksAsked(std::uint64_t N = 1);
    void LinksRefused(std::uint64_t N = 1);
    void LusersAsked(std::uint64_t N = 1);
    void LusersGivenUp(std::uint64_t N = 1);
    void LinksHidden(bool Value);
    void LinksLagging(bool Value);
    void IdentAnswered();
    void IdentRefused(std::uint64_t N = 1);

    // Open splits with a series of their own; the rest are only counted.
    static constexpr std::size_t kMaxSplitSeries = 1000;
    // A label value holds at most this many bytes of a server's (visible) name.
    static constexpr std::size_t kMaxLabel = 255;
    // Upper bounds of the split durations' buckets, in seconds: from a flap to a day.
    static const std::vector<double>& DurationBuckets();

private:
    struct TOpen;
    void Answered(TWallTime At);
    // Gives the open split of Key a series, if there is room and its label is free.
    bool Show(const std::string& Key, TOpen& Split);

    class TLabelled;
    std::shared_ptr<prometheus::Registry> FRegistry;
    std::shared_ptr<TLabelled> FLabelled;
    prometheus::Gauge* FConnected;
    prometheus::Gauge* FListed;
    prometheus::Gauge* FCounted;
    prometheus::Gauge* FOpen;
    prometheus::Gauge* FOpenUnseries;
    prometheus::Gauge* FLostByCount;
    prometheus::Gauge* FHidden;
    prometheus::Gauge* FLagging;
    prometheus::Gauge* FLastAnswer;
    prometheus::Counter* FFound;
    prometheus::Counter* FOver;
    prometheus::Histogram* FDurations;
    prometheus::Counter* FLinksAsked;
    prometheus::Counter* FLinksAnswered;
    prometheus::Counter* FLinksRefused;
    prometheus::Counter* FLusersAsked;
    prometheus::Counter* FLusersGivenUp;
    prometheus::Counter* FReconnects;
    prometheus::Counter* FIdentAnswered;
    prometheus::Counter* FIdentRefused;
    prometheus::Family<prometheus::Gauge>* FStartedFamily;

    // The open splits by their upper-cased name: the label they are shown by and, while
    // they have one, their series.
    struct TOpen {
        std::string Label;
        std::string Root; // its label, empty where the tree is not known
        double Began = 0;
        prometheus::Gauge* Series = nullptr;
    };
    std::map<std::string, TOpen> FOpenSplits;
    // The labels of the series there are, so that two names cut to one label share none.
    std::map<std::string, std::string> FLabelOwner;
    // The open splits without a series, the oldest first: the next to get one.
    std::set<std::pair<double, std::string>> FWaiting;
    int FCountLost = 0;  // by the count, until the count is back
    int FNamedLater = 0; // by the count, until a split names them
    void ShowCountLost();
};

} // namespace corvane
