#include "detector.h"

#include "split_shape.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

namespace corvane {

namespace {

constexpr std::size_t kMaxNotices = 16;
constexpr std::size_t kMaxNoticesShown = 256;

} // namespace

TDetector::TDetector() : FShape(std::make_unique<TSplitShape>()) {}

TDetector::~TDetector() = default;

void TDetector::Welcome(const AnsiString& ServerName) {
    FConnected = ServerName;
    // A new connection: what the old one said of counts and links says nothing of this one.
    if (FCount)
        FCountBefore = FCount;
    FWasHidden = FHidden;
    FCount.reset();
    FCheckedCount.reset();
    FCountCheck = TCountCheck::None;
    FUnlisted.reset();
    FLostSaid = 0;
    FBareInRow = 0;
    FLearnCount = false;
    FHidden = false;
    FLusersGone = false;
    FLastEmpty = false;
}

void TDetector::Reconnected(TClockTime Now) {
    if (!FPrevious)
        return;
    FGraceUntil = Now + RelinkGrace;
    FGraceCount.reset();
    if (FWasHidden && FCountBefore)
        FGraceCount = FCountBefore;
}

void TDetector::Sent(TAsk Ask, TClockTime Now) {
    FAsked = FLastAsk = Ask;
    FLastEmpty = false;
    if (Ask == TAsk::Links) {
        FPace.LinksAsked(Now);
        FNotices.clear();
        if (FCountCheck == TCountCheck::Counted)
            FCountCheck = TCountCheck::Asked;
    } else {
        FLusersAt = Now;
    }
}

void TDetector::LinksAnswered(TClockTime Now) {
    FPace.LinksAnswered(Now);
    if (FAsked == TAsk::Links)
        FAsked.reset();
}

void TDetector::Refused(TClockTime Now) {
    if (std::exchange(FAsked, std::nullopt) == TAsk::Lusers)
        FPace.LusersRefused();
    else
        FPace.LinksRefused(Now);
}

bool TDetector::Bare(const TStringList& Names) const {
    // With no welcome seen, only an empty listing is known to show nothing of the network.
    if (FConnected.empty())
        return Names.empty();
    return std::all_of(Names.begin(), Names.end(),
                       [this](const AnsiString& n) { return SameText(n, FConnected); });
}

std::vector<std::uint32_t> TDetector::MissingAt(const TStringList& Previous,
                                                const TStringList& Current) {
    // The set is made of the shorter list: a network back from a split has many more names
    // than the listing before.
    if (Previous.size() < Current.size()) {
        TNameSet previous(Previous);
        previous.Mark(Current);
        return previous.Unmarked(Previous);
    }
    return TNameSet(Current).Lacking(Previous);
}

TStringList TDetector::Missing(const TStringList& Previous, const TStringList& Current) {
    TStringList missing;
    for (const std::uint32_t at : MissingAt(Previous, Current))
        missing.push_back(Previous[at]);
    return missing;
}

void TDetector::RememberSplit(const AnsiString& Name, TClockTime Now) {
    FFound.try_emplace(Name, Now);
    if (FFound.size() <= MaxFound)
        return;
    std::vector<TClockTime> times;
    times.reserve(FFound.size());
    for (const auto& [name, at] : FFound)
        times.push_back(at);
    // The older half goes, however many splits share one time: those of one listing do.
    std::size_t drop = times.size() / 2;
    auto middle = times.begin() + std::ptrdiff_t(drop);
    std::nth_element(times.begin(), middle, times.end());
    const TClockTime cut = *middle;
    drop -= std::erase_if(FFound, [cut](const auto& entry) { return entry.second < cut; });
    for (auto it = FFound.begin(); drop > 0 && it != FFound.end();) {
        if (it->second == cut) {
            it = FFound.erase(it);
            --drop;
        } else {
            ++it;
        }
    }
}

TLineMaker TDetector::SplitsFound(std::shared_ptr<const TStringList> Baseline,
                                  std::vector<std::uint32_t> Missing, TClockTime Now) {
    TSplitShape::TPlan plan = FShape->Plan(Missing, Baseline->size(), Now);
    return [this, baseline = std::move(Baseline),
            missing = std::make_shared<const std::vector<std::uint32_t>>(std::move(Missing)),
            plan = std::move(plan), header = std::size_t(0), next = std::size_t(0),
            Now]() mutable -> std::optional<TWatchLine> {
        if (header < plan.Headers.size() && plan.Headers[header].Before == next)
            return std::move(plan.Headers[header++].Line);
        if (next == missing->size())
            return std::nullopt;
        if (next == 0) // one growth for the whole listing, not a rehash every doubling
            FFound.reserve(std::min(FFound.size() + missing->size(), MaxFound + 1));
        const std::uint32_t place = (*missing)[next];
        const AnsiString& name = (*baseline)[place];
        RememberSplit(name, Now);
        TWatchLine line = TWatchLine::SplitFound(name);
        plan.Describe(next++, place, line);
        return line;
    };
}

TLineMaker TDetector::SplitsOver(std::shared_ptr<const TStringList> Names, TClockTime Now) {
    return [this, names = std::move(Names), next = std::size_t(0), Now,
            group = std::optional<TWatchLine>()]() mutable -> std::optional<TWatchLine> {
        if (group)
            return std::exchange(group, std::nullopt);
        while (!FFound.empty() && next < names->size()) {
            const AnsiString& name = (*names)[next++];
            const auto it = FFound.find(name);
            if (it == FFound.end())
                continue;
            const auto after = std::chrono::duration_cast<std::chrono::seconds>(Now - it->second);
            FFound.erase(it);
            group = FShape->Back(name, Now);
            return TWatchLine::SplitOver(name, after);
        }
        return std::nullopt;
    };
}

void TDetector::CheckLag(const TStringList& Names, bool Split, std::vector<TWatchLine>& Lines) {
    // Only a listing asked after the count can be set against it: one asked before may have
    // been answered before a split that the count already shows.
    if (FCountCheck != TCountCheck::Asked || !FCount)
        return;
    FCountCheck = TCountCheck::None;
    TNameSet names(Names);
    if (FPrevious) {
        names.Mark(*FPrevious);
        if (names.Marked() < names.Size()) {
            // Servers came back after the count was taken: this listing is newer than the
            // count, not late. The next check starts here.
            FCheckedCount = FCount;
            return;
        }
    }
    const long long listed = (long long)names.Size();
    const long long excess = listed - *FCount;
    // Servers counted but never listed (services hidden from LINKS): a change of their number
    // is a split or a return that no name will ever show.
    const int unlisted = int(std::max(-excess, 0ll));
    // A listing that lost names of its own may be answered before the count caught up.
    const std::optional<int> unlistedBefore =
        Split ? FUnlisted : std::exchange(FUnlisted, unlisted);
    // Services listed but not counted are a constant excess; only more than that is lag.
    const long long normal = std::max(excess, 0ll);
    if (!FNormalExcess || normal < *FNormalExcess)
        FNormalExcess = normal;
    // Each server the count lost since the last check, and the listing still names, once.
    const long long dropped = (long long)*std::exchange(FCheckedCount, FCount) - *FCount;
    const int said = std::exchange(FLostSaid, 0);
    long long lost = std::min(excess - *FNormalExcess, dropped);
    if (lost > 0 && !FLagNoted) {
        FLagNoted = true;
        Lines.push_back(TWatchLine::LinksLag());
    }
    // Told by the count and still named: the listing that drops them is no news to a count.
    FLostSaid = int(std::max(lost, 0ll));
    lost -= said;
    if (lost > 0)
        Lines.push_back(TWatchLine::ServersLost(int(lost), TLostWhy::NotYetListed));
    if (unlistedBefore && unlisted < *unlistedBefore) {
        FUnlistedGone += *unlistedBefore - unlisted;
        Lines.push_back(TWatchLine::ServersLost(*unlistedBefore - unlisted, TLostWhy::NotListed));
    } else if (unlistedBefore && unlisted > *unlistedBefore && FUnlistedGone > 0) {
        const int back = std::min(unlisted - *unlistedBefore, FUnlistedGone);
        FUnlistedGone -= back;
        Lines.push_back(TWatchLine::ServersBack(back));
    }
}

void TDetector::Notices(bool Empty, std::vector<TWatchLine>& Lines) {
    if (Empty) {
        for (const AnsiString& text : FNotices) {
            if (FNoticesShown.contains(text))
                continue;
            if (FNoticesShown.size() >= kMaxNoticesShown)
                FNoticesShown.clear();
            FNoticesShown.insert(text);
            Lines.push_back(TWatchLine::ServerText(text));
        }
    }
    FNotices.clear();
}

std::vector<TWatchLine> TDetector::Notice(const AnsiString& Text) {
    std::vector<TWatchLine> lines;
    if (FLastEmpty) {
        // Right after an empty listing: why it was empty, perhaps.
        FNotices.push_back(Text);
        Notices(true, lines);
    } else if (FAsked == TAsk::Links && FNotices.size() < kMaxNotices) {
        FNotices.push_back(Text);
    }
    return lines;
}

void TDetector::EnterHidden(TClockTime Now, std::vector<TWatchLine>& Lines) {
    FHidden = true;
    FHiddenLinksAt = Now;
    FLearnCount = false;
    if (!FHiddenNoted) {
        FHiddenNoted = true;
        Lines.push_back(TWatchLine::LinksHidden());
    }
}

bool TDetector::GraceListing(const std::shared_ptr<const TStringList>& Names, TClockTime Now,
                             TLineWork& Work) {
    if (FGraceCount) {
        // Links hidden before the loss: the count tells when the network is whole again.
        if (Now < *FGraceUntil)
            return false;
        FGraceUntil.reset();
        FGraceCount.reset();
        return true;
    }
    std::vector<std::uint32_t> missing = MissingAt(*FPrevious, *Names);
    if (!missing.empty() && Now < *FGraceUntil) {
        // Still relinking: the old baseline waits; a server split before the loss may be back.
        Work.Add(SplitsOver(Names, Now));
        return false;
    }
    // Whole again, or the grace is over: what is still missing now is split.
    FGraceUntil.reset();
    Work.Add(SplitsFound(FPrevious, std::move(missing), Now));
    Work.Add(SplitsOver(Names, Now));
    // The lag check starts on this connection's counts, from here.
    FCheckedCount = FCount;
    FCountCheck = TCountCheck::None;
    FBareInRow = Bare(*Names) ? 1 : 0;
    SetBaseline(Names);
    return false;
}

void TDetector::SetBaseline(std::shared_ptr<const TStringList> Names) {
    FPrevious = std::move(Names);
    FShape->Listed(std::move(FListedTree));
}

TLineWork TDetector::ListingWork(const TStringList& Listed, TClockTime Now,
                                 std::shared_ptr<const TNetTree> Tree) {
    FListedTree = std::move(Tree);
    TLineWork work;
    std::vector<TWatchLine> lines; // what follows the splits found and over
    const auto done = [&] {
        for (TWatchLine& line : lines)
            work.Add(std::move(line));
        return std::move(work);
    };
    LinksAnswered(Now);
    const auto names = std::make_shared<const TStringList>(Listed);
    const bool bare = Bare(Listed);
    const bool empty = Listed.empty();
    if (FGraceUntil && FPrevious) {
        if (!GraceListing(names, Now, work)) {
            Notices(empty, lines);
            FLastEmpty = empty;
            return done();
        }
    }
    if (FHidden) {
        if (bare) {
            ++FBareInRow;
        } else {
            // The links are shown again: this listing starts a fresh baseline and lag check.
            FHidden = false;
            FBareInRow = 0;
            FCountCheck = TCountCheck::None;
            FCheckedCount = FCount;
        }
        work.Add(SplitsOver(names, Now));
        Notices(empty, lines);
        FLastEmpty = empty;
        SetBaseline(names);
        return done();
    }
    std::size_t found = 0;
    if (FPrevious) {
        std::vector<std::uint32_t> missing = MissingAt(*FPrevious, Listed);
        found = missing.size();
        work.Add(SplitsFound(FPrevious, std::move(missing), Now));
    }
    // Splits the count told already are no news to the next count either.
    const int covered = std::min(int(found), FLostSaid);
    FLostSaid -= covered;
    FNamedSinceCount += int(found) - covered;
    work.Add(SplitsOver(names, Now));
    CheckLag(Listed, found > 0, lines);
    Notices(empty, lines);
    FLastEmpty = empty;
    FBareInRow = bare ? FBareInRow + 1 : 0;
    const THiddenTest test = std::exchange(FHiddenTest, THiddenTest::None);
    if (test == THiddenTest::Suspect && bare)
        EnterHidden(Now, lines);
    // Two listings that show nothing of the network: a count asked now tells whether it
    // hides its links or is one server alone (a leaf whose hub is away).
    if (FBareInRow == 2 && !FLusersGone)
        FLearnCount = true;
    // Only the count that answers it decides: a later one may be a server coming back before
    // a paced listing shows it.
    if (FBareInRow >= 2 && (test == THiddenTest::CountDecides || FBareInRow == 2))
        FHiddenTest = THiddenTest::CountDecides;
    SetBaseline(names);
    return done();
}

std::vector<TWatchLine> TDetector::LinksRefused(const AnsiString& Text, TClockTime Now) {
    std::vector<TWatchLine> lines;
    if (FAsked == TAsk::Links)
        FAsked.reset();
    FPace.LinksDropped();
    if (!FLinksGoneNoted) {
        FLinksGoneNoted = true;
        lines.push_back(TWatchLine::LinksRefused(Text));
    }
    FHidden = true;
    FHiddenLinksAt = Now;
    FLearnCount = false;
    return lines;
}

std::vector<TWatchLine> TDetector::LusersGivenUp(const AnsiString& Text) {
    std::vector<TWatchLine> lines;
    if (FAsked == TAsk::Lusers)
        FAsked.reset();
    FLusersGone = true;
    FLearnCount = false;
    if (!FLusersGoneNoted) {
        FLusersGoneNoted = true;
        lines.push_back(TWatchLine::LusersRefused(Text));
    }
    return lines;
}

std::vector<TWatchLine> TDetector::ServerCount(int Servers, TClockTime Now) {
    std::vector<TWatchLine> lines;
    if (!IsCount(Servers))
        return lines;
    if (FAsked == TAsk::Lusers) {
        FAsked.reset();
        FPace.LusersAnswered();
    }
    FLusersAt = Now;
    const std::optional<int> before = std::exchange(FCount, Servers);
    const int named = std::exchange(FNamedSinceCount, 0);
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
        return lines;
    }
    if (!FCheckedCount)
        FCheckedCount = Servers;
    FCountCheck = TCountCheck::Counted;
    if (FHidden) {
        if (before && Servers < *before)
            lines.push_back(TWatchLine::ServersLost(*before - Servers, TLostWhy::NamesHidden));
        else if (before && Servers > *before)
            lines.push_back(TWatchLine::ServersBack(Servers - *before));
        return lines;
    }
    const bool decides = FHiddenTest == THiddenTest::CountDecides;
    if (decides)
        FHiddenTest = THiddenTest::None;
    if (decides && FBareInRow >= 2 && Servers > 1) {
        // The next listing confirms: a leaf whose hub is just back has its count first.
        FHiddenTest = THiddenTest::Suspect;
    } else if (Counting() && before && Servers < *before) {
        // LINKS cannot keep up: the count says it first, the name follows with a listing.
        // Servers that are never listed may be the ones gone: the listing tells then.
        // Nor are those a listing has named since the last count.
        int dropped = *before - Servers - std::min(*before - Servers, FUnlisted.value_or(0));
        dropped -= std::min(dropped, named);
        if (dropped > 0) {
            FLostSaid += dropped;
            lines.push_back(TWatchLine::ServersLost(dropped, TLostWhy::NotYetListed));
        }
    }
    return lines;
}

TAsk TDetector::NextAsk(TClockTime Now) {
    if (!FLusersAt)
        FLusersAt = Now;
    TAsk ask = TAsk::Links;
    if (FHidden) {
        if (FLusersGone || Now - FHiddenLinksAt >= HiddenLinksEvery)
            FHiddenLinksAt = Now;
        else
            ask = TAsk::Lusers;
    } else if (FLearnCount) {
        FLearnCount = false;
        ask = TAsk::Lusers;
    } else if (FLusersGone) {
        ask = TAsk::Links;
    } else if (Counting()) {
        // A tick armed for the LINKS may come a hair early.
        if (Now + std::chrono::milliseconds(100) < FPace.LinksDue())
            ask = TAsk::Lusers;
    } else if (FLastAsk != TAsk::Lusers && Now - *FLusersAt >= LusersEvery) {
        // Never two in a row: the listing after the count is the one set against it.
        ask = TAsk::Lusers;
    }
    Sent(ask, Now);
    return ask;
}

std::chrono::milliseconds TDetector::Wait(TClockTime Now) {
    using std::chrono::milliseconds;
    if (FHidden) {
        if (!FLusersGone)
            return Jitter(FPace.Tick());
        return std::max(
            std::chrono::duration_cast<milliseconds>(FHiddenLinksAt + HiddenLinksEvery - Now),
            MinInterval);
    }
    if (!Counting())
        return Jitter(MinInterval);
    // The LINKS just past the pace; counts at every tick before it.
    const milliseconds due = std::max(
        std::chrono::duration_cast<milliseconds>(FPace.LinksDue() - Now), milliseconds(200));
    if (FLusersGone)
        return due;
    return std::min(Jitter(FPace.Tick()), due);
}

std::chrono::milliseconds TDetector::LusersWait() const {
    return std::max<std::chrono::milliseconds>(Pace(), std::chrono::seconds(5));
}

AnsiString TDetector::DurationText(std::chrono::seconds D) {
    return corvane::DurationText(D);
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
