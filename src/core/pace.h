#pragma once
// The pace of a watch's requests: the gap between LINKS the server answers, learnt from the
// gaps refused and answered (ask to ask), and the tick of the LUSERS asked between them. A
// server such as hybrid answers LINKS at most once a pace to anyone, and a refusal does not
// move its clock, so gaps answered before may be refused when others take the turns.

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

namespace corvane {

using TClockTime = std::chrono::steady_clock::time_point;

class TPace {
public:
    TPace();

    // A LINKS went out.
    void LinksAsked(TClockTime Now) { FLinksAskedAt = Now; }
    // It was answered (at its end): when it was asked, or Now when no ask was told. Or it was
    // refused with a "try again", or refused for good.
    TClockTime LinksAnswered(TClockTime Now);
    void LinksRefused(TClockTime Now);
    void LinksDropped() { FLinksAskedAt.reset(); }
    // A LUSERS refused with a "try again": the ticks between the LINKS slow down; its count
    // came: they are back to the shortest.
    void LusersRefused();
    void LusersAnswered() { FTick = MinInterval; }

    // A LINKS was refused for pace on this watch: counts go between the LINKS.
    bool Paced() const { return FPaced; }
    // The learned LINKS pace (MinInterval when unpaced).
    std::chrono::milliseconds Pace() const;
    // The next LINKS goes no sooner.
    TClockTime LinksDue() const { return FLinksDue; }
    // The gap between the counts asked before it.
    std::chrono::milliseconds Tick() const { return FTick; }

    // D and up to a fifth of D more, at random: watchers that met drift apart.
    std::chrono::milliseconds Jitter(std::chrono::milliseconds D);
    void Seed(std::uint32_t Value) { FRandom.seed(Value); }

    static constexpr std::chrono::milliseconds MinInterval{2000};
    static constexpr std::chrono::milliseconds MaxInterval{60000};
    // Answers in a row at the learned pace before a shorter gap is tried.
    static constexpr int StepDownAfter = 10;

private:
    // The gap the next LINKS waits for.
    std::chrono::milliseconds Target() const;

    std::mt19937 FRandom;
    bool FPaced = false;
    std::chrono::milliseconds FRefusedGap{0};              // longest gap refused
    std::optional<std::chrono::milliseconds> FAnsweredGap; // shortest gap answered above it
    std::chrono::milliseconds FStep{1000}; // how far past a refused gap the next try goes
    int FAnsweredInRow = 0;
    bool FProbing = false;   // trying gaps below the one answered
    int FSharedRefusals = 0; // refused since the last answer at gaps answered before
    std::optional<TClockTime> FLinksAskedAt;    // the LINKS in flight
    std::optional<TClockTime> FAnsweredAskedAt; // when the last answered LINKS was asked
    TClockTime FLinksDue{};
    std::chrono::milliseconds FTick = MinInterval;
};

} // namespace corvane
