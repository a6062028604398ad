// The comparison after each listing: a listing of N names against the next one, which lacks 1%
// of them. Times the nested loop the watch used (a ListContains scan with SameText for each
// name) beside TDetector::Missing, in the same run, on the same lists.

#include "core/detector.h"
#include "core/uWatch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

// The watch's loop before the detector, as it was.
TStringList NestedLoop(const TStringList& Previous, const TStringList& Current) {
    TStringList missing;
    for (const AnsiString& entry : Previous) {
        if (!TWatch::ListContains(Current, entry))
            missing.push_back(entry);
    }
    return missing;
}

// The median time in ms of Rounds runs of Run over the lists; the last result kept in Out.
double Median(int Rounds, const std::function<TStringList()>& Run, TStringList& Out) {
    std::vector<double> ms;
    for (int i = 0; i < Rounds; ++i) {
        const Clock::time_point start = Clock::now();
        Out = Run();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// The loop at 100,000 names runs only when the time at 10,000 says it would take under this.
constexpr double kNestedLimitMs = 30000;

} // namespace

int main() {
    std::printf("compare: a listing against the next, which lacks 1%% of its names; "
                "nested loop (ListContains/SameText) beside Missing(), median times\n");
    double nested10k = 0;
    double missing100k = 0;
    bool same = true;
    for (const int n : {1000, 10000, 100000}) {
        TStringList previous, current, removed;
        for (int i = 0; i < n; ++i) {
            const AnsiString name =
                "leaf" + IntToStr(i) + ".Region" + IntToStr(i % 7) + ".bench.example.net";
            previous.push_back(name);
            // The next listing as a server sends it: the same order, other letter case.
            if (i % 100 == 37)
                removed.push_back(name);
            else
                current.push_back(UpperCase(name));
        }
        TStringList byDetector, byLoop;
        const double fast = Median(
            9, [&] { return TDetector::Missing(previous, current); }, byDetector);
        same = same && byDetector == removed;
        double slow = 0;
        const char* how = "measured";
        if (n <= 10000 || nested10k * 100 < kNestedLimitMs) {
            slow = Median(
                n <= 1000    ? 9
                : n <= 10000 ? 3
                             : 1,
                [&] { return NestedLoop(previous, current); }, byLoop);
            same = same && byLoop == removed;
        } else {
            slow = nested10k * 100;
            how = "extrapolated from 10000 names, n squared";
        }
        if (n == 10000)
            nested10k = slow;
        if (n == 100000)
            missing100k = fast;
        std::printf("  %6d names (%4zu missing): nested loop %10.2f ms (%s), Missing() %7.3f ms, "
                    "ratio nested / Missing %8.0f\n",
                    n, removed.size(), slow, how, fast, slow / fast);
    }
    std::printf("  Missing() at 100000 names: %.3f ms (target: at most 20)\n", missing100k);
    if (!same)
        std::printf("  the results differ from the names removed\n");
    return same ? 0 : 1;
}
