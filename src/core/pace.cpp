#include "pace.h"

#include <algorithm>
#include <utility>

namespace corvane {

TPace::TPace() : FRandom(std::random_device{}()) {}

std::chrono::milliseconds TPace::Jitter(std::chrono::milliseconds D) {
    if (D.count() <= 0)
        return D;
    std::uniform_int_distribution<long long> extra(0, D.count() / 5);
    return D + std::chrono::milliseconds(extra(FRandom));
}

std::chrono::milliseconds TPace::Target() const {
    if (!FPaced)
        return MinInterval;
    if (FAnsweredGap && *FAnsweredGap > FRefusedGap) {
        // Between a gap refused and one answered: while the answers come, halve the distance
        // down to a second; after a refusal, the gap answered.
        if (FProbing && *FAnsweredGap - FRefusedGap > std::chrono::seconds(1))
            return (FRefusedGap + *FAnsweredGap) / 2;
        return *FAnsweredGap;
    }
    return std::min(FRefusedGap + FStep, MaxInterval);
}

std::chrono::milliseconds TPace::Pace() const {
    if (!FPaced)
        return MinInterval;
    return FAnsweredGap && *FAnsweredGap > FRefusedGap ? *FAnsweredGap : Target();
}

TClockTime TPace::LinksAnswered(TClockTime Now) {
    const TClockTime at = std::exchange(FLinksAskedAt, std::nullopt).value_or(Now);
    bool shared = false;
    if (FPaced && FAnsweredAskedAt) {
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(at - *FAnsweredAskedAt);
        if (std::exchange(FSharedRefusals, 0) > 0) {
            // A turn taken from others says nothing of the server's own pace; the next one is
            // left to them.
            shared = true;
        } else if (gap > FRefusedGap && (!FAnsweredGap || gap < *FAnsweredGap)) {
            if (!FAnsweredGap) {
                // The first answer: the pace lies below it. The refusals before it may have
                // been others' turns, so the search starts lower.
                FProbing = true;
                FRefusedGap /= 2;
            } else if (FProbing)
                FRefusedGap = FRefusedGap * 3 / 4; // still answered: further down
            FAnsweredGap = gap;
        }
        FStep = std::chrono::seconds(1);
        if (++FAnsweredInRow >= StepDownAfter && FAnsweredGap) {
            // Long at this pace: shorter gaps are tried, at the cost of one refusal at most,
            // so a pace that eased (another user gone) is found again.
            FAnsweredInRow = 0;
            FRefusedGap = FRefusedGap * 3 / 4;
            FProbing = true;
        }
    }
    FAnsweredAskedAt = at;
    FLinksDue = at + Jitter(shared ? Target() * 3 / 2 : Target());
    return at;
}

void TPace::LinksRefused(TClockTime Now) {
    const TClockTime at = std::exchange(FLinksAskedAt, std::nullopt).value_or(Now);
    FPaced = true;
    if (!FAnsweredAskedAt) {
        // Nothing answered yet on this watch: the gap counts from this refusal.
        FAnsweredAskedAt = at;
        FLinksDue = at + Jitter(Target());
        return;
    }
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at - *FAnsweredAskedAt);
    if (FAnsweredGap && gap >= *FAnsweredGap) {
        // Refused at a gap answered before: others take the server's turns. Asked again at
        // every tick until a turn is ours, so however many ask, a listing comes.
        ++FSharedRefusals;
        FLinksDue = Now + Jitter(MinInterval);
        return;
    }
    FAnsweredInRow = 0;
    FProbing = false;
    if (gap >= FRefusedGap) {
        FRefusedGap = std::min(gap, MaxInterval);
        if (!FAnsweredGap)
            FStep = std::min(FStep * 2, std::chrono::milliseconds(8000));
    }
    FLinksDue =
        std::max(*FAnsweredAskedAt + Jitter(Target()), Now + std::chrono::milliseconds(500));
}

void TPace::LusersRefused() {
    FTick = std::min(FTick * 2, std::max(Pace(), MinInterval));
}

} // namespace corvane
