// The detector's side of the server count: falls and rises of the count set against the
// listings, the lag of a listing behind the count, servers never listed, and the time the
// watch went without answers.

#include "detector.h"

#include <algorithm>
#include <climits>
#include <string_view>
#include <utility>

namespace corvane {

namespace {

// Falls and rises not yet placed, past which the oldest go: a hostile count that jumps up and
// down must not grow them for ever.
constexpr std::size_t kMaxRuns = 64;

template <class T> void Append(std::vector<T>& Runs, T Run) {
    if (Runs.size() >= kMaxRuns)
        Runs.erase(Runs.begin());
    Runs.push_back(std::move(Run));
}

} // namespace

void TDetector::Blind(TClockTime Now, std::vector<TWatchLine>& Lines) {
    // Nothing asked: the watch chose to wait, which is no silence of the server.
    const std::optional<TClockTime> since = std::exchange(FUnansweredSince, std::nullopt);
    if (!since)
        return;
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Now - *since);
    if (quiet < std::max<std::chrono::milliseconds>(BlindIntervals * FInterval, BlindAfter))
        return;
    // Blind from the last answer on, not from the ask it left unanswered: a split in between
    // was as unseen.
    const TClockTime from = std::min(*since, FHeardAt.value_or(*since));
    FBlind = std::pair{from, Now};
    Lines.push_back(
        TWatchLine::Blind(FConnected.empty() ? AnsiString("the server") : FConnected,
                          std::chrono::duration_cast<std::chrono::seconds>(Now - from)));
}

std::vector<TWatchLine> TDetector::ServerCount(int Servers, TClockTime Now) {
    std::vector<TWatchLine> lines;
    if (!IsCount(Servers))
        return lines;
    // A count asked answers from when it was asked; one of the welcome burst from now.
    TClockTime asked = Now;
    if (FAsked == TAsk::Lusers) {
        FAsked.reset();
        FPace.LusersAnswered();
        asked = FLusersAt.value_or(Now);
    }
    FLusersAt = Now;
    Blind(Now, lines);
    FHeardAt = Now;
    const auto done = [&] {
        FLast = TAnswer{asked, Now};
        return std::move(lines);
    };
    const std::optional<int> before = std::exchange(FCount, Servers);
    const int named = std::exchange(FNamedSinceCount, 0);
    const int back = std::exchange(FBackSinceCount, 0);
    if (before && Servers != *before)
        FUnlistedSeen.reset();
    if (FGraceUntil) {
        // Relinking: a low count is the network coming back, not a loss.
        if (FGraceCount && (Servers >= *FGraceCount || Now >= *FGraceUntil)) {
            FGraceUntil.reset();
            if (Servers < *FGraceCount)
                lines.push_back(
                    TWatchLine::ServersLost(*FGraceCount - Servers, TLostWhy::NamesHidden));
            FGraceCount.reset();
            // Hidden before, hidden still: the count is followed from here.
            FHidden = true;
            FHiddenLinksAt = Now;
        }
        return done();
    }
    FCountCheck = TCountCheck::Counted;
    if (FHidden) {
        if (before && Servers < *before)
            lines.push_back(TWatchLine::ServersLost(
                *before - Servers, TLostWhy::NamesHidden,
                Times(TOpen{FLast ? FLast->Asked : Now, Now}, std::nullopt, Now, Wall())));
        else if (before && Servers > *before)
            lines.push_back(TWatchLine::ServersBack(Servers - *before));
        return done();
    }
    const bool decides = FHiddenTest == THiddenTest::CountDecides;
    if (decides)
        FHiddenTest = THiddenTest::None;
    // The next listing confirms: a leaf whose hub is just back has its count first. Or a
    // network of two servers has its leaf back: the count tells that as it tells any.
    if (decides && FBareInRow >= 2 && Servers > 1)
        FHiddenTest = THiddenTest::Suspect;
    if (before) {
        // What the count would be, after what the listings told since the last: the splits
        // they named are down, the servers they saw back are up. Only the rest is news, and
        // a server a listing named that the count still has is back already.
        int expected = *before - named + back;
        // Between the last count and the listing: a leaf that flapped may be in one and not
        // in the other, and then a listing's news is no news to the count.
        if (FListed) {
            const int listed = *FListed + FUnlisted.value_or(0);
            expected = std::clamp(expected, std::min(*before, listed), std::max(*before, listed));
        }
        if (Servers < expected) {
            // A fall said before is still down: that may be the lag, which counts from here.
            StillNamed(lines);
            // Servers that are never listed may be the ones gone: the listing tells then.
            int fell = expected - Servers;
            fell -= std::min(fell, FUnlisted.value_or(0));
            if (fell > 0)
                CountFell(fell, Now, lines);
        } else if (Servers > expected) {
            CountRose(Servers - expected, Now, lines);
        } else {
            StillNamed(lines);
        }
    } else {
        StillNamed(lines);
    }
    return done();
}

void TDetector::CountFell(int Servers, TClockTime Now, std::vector<TWatchLine>& Lines) {
    TFall fall;
    fall.Times = TOpen{FLast ? FLast->Asked : Now, Now};
    fall.Servers = Servers;
    // LINKS cannot keep up: the count says it first, the name follows with a listing. Where
    // the listing keeps up, it says it first, or the count's fall is said when it does not.
    fall.Said = Counting();
    if (fall.Said) {
        Lines.push_back(TWatchLine::ServersLost(Servers, TLostWhy::NotYetListed,
                                                Times(fall.Times, std::nullopt, Now, Wall())));
        Lines.back().More.Set().Among = AmongNow();
    }
    Append(FFalls, fall);
}

void TDetector::CountRose(int Servers, TClockTime Now, std::vector<TWatchLine>& Lines) {
    const int closed = std::min(Servers, FallsBack(Servers, Now, Lines));
    int rose = Servers - closed;
    // Servers never listed that came back: the listing tells.
    rose -= std::min(rose, FUnlistedGone);
    if (rose > 0)
        Append(*FRises, TRise{FLast ? FLast->Asked : Now, Now, rose});
}

std::shared_ptr<const TStringList> TDetector::AmongNow() const {
    // Only where the count has nothing the listing does not name: no server counted but never
    // listed, no rise of the count that a listing has not placed.
    if (!FPrevious || FUnlisted.value_or(0) > 0 || (FUnlistedSeen && FUnlistedSeen->Servers > 0) ||
        !FRises->empty() || FPrevious->size() > MaxAmong)
        return {};
    return FPrevious;
}

int TDetector::FallsBack(int Servers, TClockTime Now, std::vector<TWatchLine>& Lines) {
    int closed = 0;
    const TWallTime wallNow = Wall();
    for (TFall& f : FFalls) {
        const int n = std::min(Servers - closed, f.Servers);
        if (n <= 0)
            break;
        // A listing that named them all before the count was back saw them back first,
        // unless it lags behind the count.
        const TRise end = f.Seen && !FLagging ? *f.Seen : TRise{FLast ? FLast->Asked : Now, Now, n};
        if (f.Said)
            Lines.push_back(TWatchLine::ServersBack(n, Times(f.Times, end, Now, wallNow)));
        f.Servers -= n;
        closed += n;
    }
    std::erase_if(FFalls, [](const TFall& f) { return f.Servers == 0; });
    return closed;
}

void TDetector::SettleFalls(TClockTime Now, std::vector<TWatchLine>& Lines) {
    // A listing behind the count may name them still: the count tells then.
    if (FLagging)
        return;
    const TWallTime wallNow = Wall();
    // Back at some time since they fell: the connection between says nothing of them.
    for (const TFall& f : FFalls) {
        if (f.Before)
            Lines.push_back(TWatchLine::ServersBack(
                f.Servers, Times(f.Times, TRise{f.Times.Found, Now, f.Servers}, Now, wallNow)));
    }
    std::erase_if(FFalls, [](const TFall& f) { return f.Before; });
}

void TDetector::StillNamed(std::vector<TWatchLine>& Lines) {
    bool lags = false;
    for (TFall& f : FFalls) {
        if (f.Listed && ++f.Answers >= 1)
            lags = true;
    }
    if (lags && !FLagSaid) {
        FLagSaid = FLagging = true;
        Lines.push_back(TWatchLine::LinksLag());
    }
}

void TDetector::CheckCounts(const TStringList& Names, bool Split, TClockTime Now,
                            std::vector<TWatchLine>& Lines) {
    // The falls this listing, asked after them, still names every server of: said where not
    // yet, and a count asked next, where counts are not asked anyway, to tell a server that
    // came back from a listing behind the count.
    bool listed = false;
    StillNamed(Lines);
    for (TFall& f : FFalls) {
        if (f.Listed || !f.Asked)
            continue;
        f.Listed = listed = true;
        f.Seen = TRise{FLast ? FLast->Asked : Now, Now, f.Servers};
        if (!std::exchange(f.Said, true)) {
            Lines.push_back(TWatchLine::ServersLost(f.Servers, TLostWhy::NotYetListed,
                                                    Times(f.Times, std::nullopt, Now, Wall())));
            Lines.back().More.Set().Among = AmongNow();
        }
    }
    if (listed && !FLusersGone)
        FLearnCount = true;

    // Only a listing asked after the count can be set against it: one asked before may have
    // been answered before a split that the count already shows.
    if (FCountCheck != TCountCheck::Asked || !FCount)
        return;
    FCountCheck = TCountCheck::None;
    TNameSet names(Names);
    if (FPrevious) {
        names.Mark(*FPrevious);
        // Servers came back after the count was taken: this listing is newer than the count.
        if (names.Marked() < names.Size())
            return;
    }
    // A listing that lost names of its own may be answered before the count caught up.
    if (Split)
        return;
    // Servers counted but never listed (services hidden from LINKS): a change of their number
    // is a split or a return that no name will ever show. Only a difference that holds over
    // several listings in a row is such servers: a leaf that flaps is counted now and then.
    const int unlisted = int(std::max<long long>(*FCount - (long long)names.Size(), 0));
    if (!FUnlisted) {
        if (FUnlistedSeen && FUnlistedSeen->Servers == unlisted && FUnlistedSeen->Count == *FCount)
            ++FUnlistedSeen->Checks;
        else
            FUnlistedSeen = TUnlistedSeen{unlisted, *FCount, 1, Now};
        if (FUnlistedSeen->Checks >= UnlistedChecks && Now - FUnlistedSeen->Since >= UnlistedTime)
            FUnlisted = unlisted;
        return;
    }
    if (unlisted < *FUnlisted) {
        FUnlistedGone += *FUnlisted - unlisted;
        Lines.push_back(TWatchLine::ServersLost(*FUnlisted - unlisted, TLostWhy::NotListed));
    } else if (unlisted > *FUnlisted && FUnlistedGone > 0) {
        const int back = std::min(unlisted - *FUnlisted, FUnlistedGone);
        FUnlistedGone -= back;
        Lines.push_back(TWatchLine::ServersBack(back));
    }
    FUnlisted = unlisted;
}

std::optional<int> TDetector::ServerCountOf(const AnsiString& TextAfterNick) {
    // "... on <digits> server[s]", words apart by spaces, letters in either case.
    const std::string_view t(TextAfterNick);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto spaces = [&t](std::size_t i) {
        while (i < t.size() && t[i] == ' ')
            ++i;
        return i;
    };
    for (std::size_t i = 0; i + 3 <= t.size(); ++i) {
        if (!SameText(t.substr(i, 3), "on ") || (i > 0 && t[i - 1] != ' ' && t[i - 1] != ':'))
            continue;
        const std::size_t first = spaces(i + 3);
        std::size_t end = first;
        long long n = 0;
        // Ten digits at most: past that the number is no count, and the next check fails.
        while (end < t.size() && digit(t[end]) && end - first < 10)
            n = n * 10 + (t[end++] - '0');
        if (end == first || n > INT_MAX || end >= t.size() || t[end] != ' ')
            continue;
        if (StartsWithText(t.substr(spaces(end)), "server"))
            return static_cast<int>(n);
    }
    return std::nullopt;
}

} // namespace corvane
