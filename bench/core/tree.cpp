// The shape of a split: building the network's tree from a listing of 100,000 servers and
// grouping the 1% that left by the part of the tree they left with, beside the comparison alone
// (TDetector::MissingAt) on the same lists, in the same run.

#include "core/detector.h"
#include "core/net_tree.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

// Prepare runs before the clock starts: the watch hands the tree the entries it collected.
double Median(
    int Rounds, const std::function<void()>& Run, const std::function<void()>& Prepare = [] {}) {
    std::vector<double> ms;
    for (int i = 0; i < Rounds; ++i) {
        Prepare();
        const Clock::time_point start = Clock::now();
        Run();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main() {
    constexpr int kServers = 100000;
    // hub, 10 regions, 100 hubs in each, 99 leaves behind each of those: four levels.
    std::vector<TLinkEntry> entries;
    TStringList previous, current;
    const auto add = [&](AnsiString Name, AnsiString Uplink, int Hops, bool Gone) {
        previous.push_back(Name);
        if (!Gone)
            current.push_back(UpperCase(Name));
        entries.push_back(TLinkEntry{std::move(Name), std::move(Uplink), Hops, "bench server"});
    };
    add("hub.bench.net", "hub.bench.net", 0, false);
    for (int r = 0; r < 10 && int(entries.size()) < kServers; ++r) {
        const AnsiString region = "r" + IntToStr(r) + ".bench.net";
        add(region, "hub.bench.net", 1, false);
        for (int h = 0; h < 100 && int(entries.size()) < kServers; ++h) {
            const AnsiString hub = "h" + IntToStr(h) + "." + region;
            // One hub in a hundred leaves with everything behind it.
            const bool gone = h == 37;
            add(hub, region, 2, gone);
            for (int l = 0; l < 99 && int(entries.size()) < kServers; ++l)
                add("leaf" + IntToStr(l) + "." + hub, hub, 3, gone);
        }
    }

    std::vector<std::uint32_t> missing;
    const double compare = Median(15, [&] { missing = TDetector::MissingAt(previous, current); });
    std::size_t groups = 0;
    // The tree of the listing before is freed before the clock starts, as the baseline is.
    std::vector<TLinkEntry> collected;
    std::optional<TNetTree> tree;
    const double shape = Median(
        15,
        [&] {
            tree.emplace(std::move(collected));
            groups = GroupSplits(*tree, missing).size();
        },
        [&] {
            tree.reset();
            collected = entries;
        });
    std::printf("tree: %zu servers, %zu gone in %zu groups; the comparison alone %.2f ms, "
                "tree and grouping %.2f ms, ratio %.2f (target: at most 1.5)\n",
                entries.size(), missing.size(), groups, compare, shape, shape / compare);
    return groups == 10 ? 0 : 1;
}
