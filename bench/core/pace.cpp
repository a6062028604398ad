// The watch against a simulated server that answers LINKS at most once in 10 s (and LUSERS
// always), over six hours of simulated time with a leaf that splits for a minute at random
// moments: the time from each split to its count line and to its split line, and the
// refusals in every ten LINKS. The learnt pace of TDetector beside the doubling rule the watch
// had before (263 doubles the wait up to a minute, ten answers halve it, LUSERS every 30 s and
// no count line on a network whose listing keeps up), in the same run, on the same splits.

#include "core/detector.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <vector>

using namespace corvane;
using namespace std::chrono;

namespace {

constexpr seconds kPace{10};
constexpr hours kRun{6};

const TClockTime kStart = TClockTime{} + hours(1);

// The doubling rule, as the watch had it.
class TDoubling {
public:
    // What the next tick asks: true for LINKS.
    bool AskLinks(TClockTime Now) {
        if (!FLusersAt)
            FLusersAt = Now;
        const bool lusers = FLastLusers == false &&
                            Now - *FLusersAt >= std::max<milliseconds>(seconds(30), FInterval);
        FLastLusers = lusers;
        if (lusers)
            FLusersAt = Now;
        return !lusers;
    }
    void Answered() {
        if (FInterval > milliseconds(2000) && ++FInRow >= 10) {
            FInterval = std::max(FInterval / 2, milliseconds(2000));
            FInRow = 0;
        }
    }
    void Refused() {
        FInterval = std::min(FInterval * 2, milliseconds(60000));
        FInRow = 0;
    }
    milliseconds Wait() const { return FInterval; }

private:
    milliseconds FInterval{2000};
    int FInRow = 0;
    std::optional<TClockTime> FLusersAt;
    bool FLastLusers = false;
};

struct TSplit {
    TClockTime At;
    TClockTime Back;
};

struct TFigures {
    std::vector<double> ToCount; // seconds, one per split with a count line before its name
    std::vector<double> ToShown; // seconds to the first line of either kind
    std::vector<double> ToName;  // seconds, one per split found by name
    int Splits = 0;
    int Links = 0;
    int Refusals = 0;
    int WorstTen = 0;   // the most refusals in any ten LINKS in a row
    int LateCounts = 0; // count lines after the split line or a second one: false news
};

std::vector<TSplit> Splits() {
    std::mt19937 random(1413);
    std::vector<TSplit> splits;
    TClockTime at = kStart + minutes(2);
    while (at < kStart + kRun - minutes(3)) {
        at += milliseconds(std::uniform_int_distribution<int>(90000, 240000)(random));
        splits.push_back({at, at + seconds(60)});
        at += seconds(60);
    }
    return splits;
}

// Runs one rule. Ask(now) gives true for LINKS; Answer(now, names) and Count(now, n) give the
// lines' texts; Refuse(now); Wait(now) the next tick.
template <class TRule> TFigures Simulate(TRule& Rule, const std::vector<TSplit>& Splits) {
    TFigures f;
    f.Splits = int(Splits.size());
    std::optional<TClockTime> lastServed;
    std::vector<bool> refused;
    std::size_t split = 0;
    bool counted = false, named = false;
    TClockTime now = kStart;
    bool first = true;
    while (now < kStart + kRun) {
        while (split < Splits.size() && now >= Splits[split].Back) {
            ++split;
            counted = named = false;
        }
        const bool away = split < Splits.size() && now >= Splits[split].At;
        const TStringList names = away ? TStringList{"hub"} : TStringList{"hub", "leaf"};
        std::vector<TWatchLine> lines;
        if (first || Rule.AskLinks(now)) {
            first = false;
            ++f.Links;
            const bool ok = !lastServed || now - *lastServed >= kPace;
            refused.push_back(!ok);
            if (ok) {
                lastServed = now;
                lines = Rule.Answer(now, names);
            } else {
                ++f.Refusals;
                Rule.Refuse(now);
            }
        } else {
            lines = Rule.Count(now, int(names.size()));
        }
        for (const TWatchLine& l : lines) {
            // A count line after the name would be no news, and false: it must not come.
            if (!away)
                continue;
            const double after = duration<double>(now - Splits[split].At).count();
            if (!counted && !named &&
                (l.Text.starts_with("Servers lost : ") || l.Text == "Split found : leaf"))
                f.ToShown.push_back(after);
            if (!counted && !named && l.Text.starts_with("Servers lost : ")) {
                counted = true;
                f.ToCount.push_back(after);
            } else if (l.Text.starts_with("Servers lost : ")) {
                ++f.LateCounts;
            }
            if (!named && l.Text == "Split found : leaf") {
                named = true;
                f.ToName.push_back(after);
            }
        }
        now += Rule.Wait(now);
    }
    // Past the first minute's learning.
    for (std::size_t i = 6; i + 10 <= refused.size(); ++i)
        f.WorstTen =
            std::max(f.WorstTen, int(std::count(refused.begin() + std::ptrdiff_t(i),
                                                refused.begin() + std::ptrdiff_t(i + 10), true)));
    return f;
}

struct TLearnt {
    TDetector D;
    TLearnt() {
        D.Seed(7);
        D.Welcome("hub", kStart);
        D.Sent(TAsk::Links, kStart);
    }
    bool AskLinks(TClockTime Now) { return D.NextAsk(Now) == TAsk::Links; }
    std::vector<TWatchLine> Answer(TClockTime Now, const TStringList& Names) {
        return D.Listing(Names, Now);
    }
    std::vector<TWatchLine> Count(TClockTime Now, int N) { return D.ServerCount(N, Now); }
    void Refuse(TClockTime Now) { D.Refused(Now); }
    milliseconds Wait(TClockTime Now) { return D.Wait(Now); }
};

// The old rule around a detector that never learns a pace: its comparison, its counts.
struct TOld {
    TDoubling R;
    TDetector D;
    TOld() { D.Welcome("hub", kStart); }
    bool AskLinks(TClockTime Now) { return R.AskLinks(Now); }
    std::vector<TWatchLine> Answer(TClockTime Now, const TStringList& Names) {
        R.Answered();
        std::vector<TWatchLine> lines;
        // Only the comparison: the old watch had no count line where listings keep up.
        for (const TWatchLine& l : D.Listing(Names, Now))
            if (l.Kind == TLineKind::Split)
                lines.push_back(l);
        return lines;
    }
    std::vector<TWatchLine> Count(TClockTime, int) { return {}; }
    void Refuse(TClockTime) { R.Refused(); }
    milliseconds Wait(TClockTime) { return R.Wait(); }
};

double Mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v)
        sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}
double Max(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

void Row(const char* what, double learnt, double old) {
    if (old > 0)
        std::printf("  %-34s %8.2f  %8.2f  %6.2f\n", what, learnt, old, learnt / old);
    else
        std::printf("  %-34s %8.2f  %8s  %6s\n", what, learnt, "none", "-");
}

} // namespace

int main() {
    const std::vector<TSplit> splits = Splits();
    TLearnt learnt;
    TOld old;
    const TFigures a = Simulate(learnt, splits);
    const TFigures b = Simulate(old, splits);
    std::printf(
        "pace: a server that answers LINKS once in %lld s, %zu splits of a minute in %lld h "
        "(simulated); learnt pace beside the doubling rule, ratio\n",
        (long long)kPace.count(), splits.size(), (long long)kRun.count());
    std::printf("  %-34s %8s  %8s  %6s\n", "", "learnt", "doubling", "ratio");
    Row("split to its first line, mean s", Mean(a.ToShown), Mean(b.ToShown));
    Row("split to its first line, worst s", Max(a.ToShown), Max(b.ToShown));
    Row("split to count line, mean s", Mean(a.ToCount), Mean(b.ToCount));
    Row("split to count line, worst s", Max(a.ToCount), Max(b.ToCount));
    Row("split to split line, mean s", Mean(a.ToName), Mean(b.ToName));
    Row("split to split line, worst s", Max(a.ToName), Max(b.ToName));
    Row("refusals per 10 LINKS", 10.0 * a.Refusals / std::max(a.Links, 1),
        10.0 * b.Refusals / std::max(b.Links, 1));
    Row("refusals in the worst 10 LINKS", a.WorstTen, b.WorstTen);
    Row("splits counted", double(a.ToCount.size()), double(b.ToCount.size()));
    Row("splits named", double(a.ToName.size()), double(b.ToName.size()));
    std::printf("  %-34s %8d  %8d\n", "count lines after the name", a.LateCounts, b.LateCounts);
    std::printf("pace_shown_worst_s %.2f\npace_name_worst_s %.2f\npace_refusals_per_10 %.2f\n",
                Max(a.ToShown), Max(a.ToName), 10.0 * a.Refusals / std::max(a.Links, 1));
    return a.ToName.size() == splits.size() && a.LateCounts == 0 ? 0 : 1;
}
