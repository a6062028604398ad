#include "detector.h"

#include "net_tree.h"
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

void TDetector::Welcome(const AnsiString& ServerName, TClockTime Now) {
    FConnected = ServerName;
    // Blind time is counted on this connection: the time it took to connect is the loss's.
    FHeardAt = Now;
    if (FUnansweredSince)
        FUnansweredSince = Now;
    // A new connection: what the old one said of counts and links says nothing of this one.
    if (FCount)
        FCountBefore = FCount;
    FWasHidden = FHidden;
    FCount.reset();
    FCountCheck = TCountCheck::None;
    FUnlisted.reset();
    FUnlistedSeen.reset();
    // The falls said stay open: the next listing compared names them or sees them back.
    std::erase_if(FFalls, [](const TFall& f) { return !f.Said; });
    for (TFall& f : FFalls) {
        f.Before = true;
        f.Listed = false;
    }
    FRises->clear();
    FNamedSinceCount = FBackSinceCount = 0;
    FLagSaid = false;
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
    if (!FUnansweredSince)
        FUnansweredSince = Now;
    if (Ask == TAsk::Links) {
        for (TFall& f : FFalls)
            f.Asked = true;
        FPace.LinksAsked(Now);
        FNotices.clear();
        if (FCountCheck == TCountCheck::Counted)
            FCountCheck = TCountCheck::Asked;
    } else {
        FLusersAt = Now;
    }
}

TClockTime TDetector::LinksAnswered(TClockTime Now) {
    if (FAsked == TAsk::Links)
        FAsked.reset();
    return FPace.LinksAnswered(Now);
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

TDetector::TDiff TDetector::Compare(const TStringList& Previous, const TStringList& Current) {
    // The set is made of the shorter list, as in MissingAt; either way round, the names it
    // lacks of the other list and the names of its own that the other lacks.
    TDiff diff;
    if (Previous.size() < Current.size()) {
        TNameSet previous(Previous);
        diff.Fresh = previous.MarkLacking(Current);
        diff.Missing = previous.Unmarked(Previous);
    } else {
        TNameSet current(Current);
        diff.Missing = current.MarkLacking(Previous);
        diff.Fresh = current.Unmarked(Current);
    }
    return diff;
}

TStringList TDetector::Missing(const TStringList& Previous, const TStringList& Current) {
    TStringList missing;
    for (const std::uint32_t at : MissingAt(Previous, Current))
        missing.push_back(Previous[at]);
    return missing;
}

void TDetector::RememberSplit(const AnsiString& Name, const TOpen& Times) {
    FFound.try_emplace(Name, Times);
    if (FFound.size() <= MaxFound)
        return;
    std::vector<TClockTime> times;
    times.reserve(FFound.size());
    for (const auto& [name, open] : FFound)
        times.push_back(open.Found);
    // The older half goes, however many splits share one time: those of one listing do.
    std::size_t drop = times.size() / 2;
    auto middle = times.begin() + std::ptrdiff_t(drop);
    std::nth_element(times.begin(), middle, times.end());
    const TClockTime cut = *middle;
    drop -= std::erase_if(FFound, [cut](const auto& entry) { return entry.second.Found < cut; });
    for (auto it = FFound.begin(); drop > 0 && it != FFound.end();) {
        if (it->second.Found == cut) {
            it = FFound.erase(it);
            --drop;
        } else {
            ++it;
        }
    }
}

void TDetector::Inherit(std::vector<TLeftSplit> Splits) {
    FLeft = std::move(Splits);
    FLeftCounted.clear();
    // Those servers, and those of the listing a split by the count was among, were in the
    // network before: none of them is new to it.
    for (const TLeftSplit& s : FLeft) {
        if (s.Among)
            RememberListed(*s.Among);
        if (s.Server.empty())
            continue;
        if (FEverListed.size() >= MaxEverListed)
            FEverListed.clear();
        FEverListed.insert(s.Server);
    }
}

void TDetector::LeftSplits(const TStringList& Names, TClockTime Now,
                           std::vector<TWatchLine>& Lines) {
    if (FLeft.empty() && FLeftCounted.empty())
        return;
    const TNameSet listed(Names);
    const TWallTime wallNow = Wall();
    for (TLeftSplit& s : FLeft) {
        if (s.Server.empty() && s.Count > 0 && s.Among) {
            TLeftCounted c;
            c.Unseen.insert(s.Among->begin(), s.Among->end());
            c.Split = std::move(s);
            FLeftCounted.push_back(std::move(c));
        }
    }
    std::erase_if(FLeft, [](const TLeftSplit& s) { return s.Server.empty(); });
    // Servers an earlier watch counted lost were among its listing: once every name of it is
    // listed again, they are back, at some time since that watch stopped.
    for (TLeftCounted& c : FLeftCounted) {
        for (const AnsiString& name : Names)
            c.Unseen.erase(name);
        if (!c.Unseen.empty())
            continue;
        const TLeftSplit& s = c.Split;
        TWatchLine back = TWatchLine::ServersBack(
            s.Count, {s.LastSeenAt, s.FoundAt, s.LastMissingAt, wallNow, false, true});
        back.More.Set().Left = true;
        Lines.push_back(std::move(back));
    }
    std::erase_if(FLeftCounted, [](const TLeftCounted& c) { return c.Unseen.empty(); });
    for (const TLeftSplit& s : std::exchange(FLeft, {})) {
        const bool back = listed.Contains(s.Server);
        // A split this detector found itself ends as its own do.
        if (FFound.contains(s.Server)) {
            if (!back)
                Lines.push_back(TWatchLine::StillSplit(s.Server, s.FoundAt));
            continue;
        }
        if (back) {
            // Back at some time between the last answer of the earlier watch that lacked it
            // and this listing.
            Lines.push_back(TWatchLine::SplitOver(
                s.Server, {s.LastSeenAt, s.FoundAt, s.LastMissingAt, wallNow, false, true}));
            continue;
        }
        Lines.push_back(TWatchLine::StillSplit(s.Server, s.FoundAt));
        const auto steady = [&](TWallTime T) {
            return Now - std::chrono::duration_cast<TClockTime::duration>(wallNow - T);
        };
        RememberSplit(s.Server, TOpen{steady(s.LastSeenAt), steady(s.FoundAt), true});
    }
}

TSplitTimes TDetector::Times(const TOpen& Split, std::optional<TRise> End, TClockTime Now,
                             TWallTime WallNow) const {
    const auto wall = [&](TClockTime t) {
        return WallNow - std::chrono::duration_cast<TWallTime::duration>(Now - t);
    };
    TSplitTimes times;
    times.LastSeenAt = wall(Split.LastSeen);
    times.FoundAt = wall(Split.Found);
    times.FoundCut = Split.FoundCut;
    if (End) {
        times.LastMissingAt = wall(End->LastMissing);
        times.OverAt = wall(End->Over);
        // The end fell in a time with no answers: it may lie anywhere in it.
        times.EndBlind = FBlind && FBlind->first < End->Over && End->LastMissing < FBlind->second;
    }
    return times;
}

TLineMaker TDetector::SplitsFound(std::shared_ptr<const TStringList> Baseline,
                                  std::vector<std::uint32_t> Missing, TClockTime Now) {
    // The falls of the count that told the first of these are theirs: taken now, since a
    // count may come before the lines are made.
    std::vector<TOpen> told;
    for (TFall& f : FFalls) {
        while (f.Servers > 0 && told.size() < Missing.size()) {
            told.push_back(f.Times);
            --f.Servers;
        }
    }
    std::erase_if(FFalls, [](const TFall& f) { return f.Servers == 0; });
    FNamedSinceCount += int(Missing.size() - told.size());
    const TOpen first{FLast ? FLast->Asked : Now, Now};
    TSplitShape::TPlan plan = FShape->Plan(Missing, Baseline->size(), Now);
    return [this, baseline = std::move(Baseline),
            missing = std::make_shared<const std::vector<std::uint32_t>>(std::move(Missing)),
            told = std::make_shared<const std::vector<TOpen>>(std::move(told)),
            plan = std::move(plan), header = std::size_t(0), next = std::size_t(0), Now, first,
            wallNow = Wall()]() mutable -> std::optional<TWatchLine> {
        if (header < plan.Headers.size() && plan.Headers[header].Before == next)
            return std::move(plan.Headers[header++].Line);
        if (next == missing->size())
            return std::nullopt;
        if (next == 0) // one growth for the whole listing, not a rehash every doubling
            FFound.reserve(std::min(FFound.size() + missing->size(), MaxFound + 1));
        const TOpen& open = next < told->size() ? (*told)[next] : first;
        const std::uint32_t place = (*missing)[next];
        const AnsiString& name = (*baseline)[place];
        RememberSplit(name, open);
        TWatchLine line = TWatchLine::SplitFound(name, Times(open, std::nullopt, Now, wallNow));
        plan.Describe(next++, place, line);
        return line;
    };
}

namespace {

// The oldest rise not yet taken, one server of it, or none.
std::optional<std::pair<TClockTime, TClockTime>> TakeRise(auto& Rises) {
    for (auto& r : Rises) {
        if (r.Servers > 0) {
            --r.Servers;
            return std::pair{r.LastMissing, r.Over};
        }
    }
    return std::nullopt;
}

} // namespace

TLineMaker TDetector::SplitsOver(std::shared_ptr<const TStringList> Names, TClockTime Now,
                                 const TRises& Rises) {
    const TRise first{FLast ? FLast->Asked : Now, Now, 0};
    // Where the listing tells its tree, in the tree's order, each part root first, as the
    // splits are found.
    std::shared_ptr<const TNetTree> tree = FListedTree;
    if (tree && (tree->Size() != Names->size() || tree->Order().size() != Names->size()))
        tree.reset();
    return [this, names = std::move(Names), tree = std::move(tree), next = std::size_t(0), Now,
            first, Rises, wallNow = Wall(),
            group = std::optional<TWatchLine>()]() mutable -> std::optional<TWatchLine> {
        if (group)
            return std::exchange(group, std::nullopt);
        while (!FFound.empty() && next < names->size()) {
            const std::size_t at = tree ? tree->Order()[next] : next;
            ++next;
            const AnsiString& name = (*names)[at];
            const auto it = FFound.find(name);
            if (it == FFound.end())
                continue;
            TRise end = first;
            if (const auto rise = TakeRise(*Rises))
                std::tie(end.LastMissing, end.Over) = *rise;
            else
                ++FBackSinceCount;
            const TOpen open = it->second;
            FFound.erase(it);
            TWatchLine over = TWatchLine::SplitOver(name, Times(open, end, Now, wallNow));
            // The part's last server back: its times are the part's, which left at once.
            if ((group = FShape->Back(name, Now)))
                group->TookLength(over);
            return over;
        }
        return std::nullopt;
    };
}

TLineMaker TDetector::Linked(std::shared_ptr<const TStringList> Names,
                             std::vector<std::uint32_t> Fresh, bool Say, const TRises& Rises) {
    return [this, names = std::move(Names),
            fresh = std::make_shared<const std::vector<std::uint32_t>>(std::move(Fresh)),
            next = std::size_t(0), Say, Rises]() mutable -> std::optional<TWatchLine> {
        while (next < fresh->size()) {
            const AnsiString& name = (*names)[(*fresh)[next++]];
            // A network that renames its servers must not grow the set for ever: past the
            // bound it starts afresh, from the names new to the listing before.
            if (FEverListed.size() >= MaxEverListed)
                FEverListed.clear();
            // The server the watch is connected to is no news.
            if (!FEverListed.insert(name).second || !Say || SameText(name, FConnected))
                continue;
            if (!TakeRise(*Rises))
                ++FBackSinceCount;
            return TWatchLine::ServerLinked(name);
        }
        return std::nullopt;
    };
}

void TDetector::RememberListed(const TStringList& Names) {
    if (FEverListed.size() + Names.size() > MaxEverListed)
        FEverListed.clear();
    FEverListed.insert(Names.begin(), Names.end());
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
    TDiff diff = Compare(*FPrevious, *Names);
    const TRises rises = std::exchange(FRises, std::make_shared<std::vector<TRise>>());
    if (!diff.Missing.empty() && Now < *FGraceUntil) {
        // Still relinking: the old baseline waits; a server split before the loss may be back,
        // and one that is in no listing before is new.
        Work.Add(SplitsOver(Names, Now, rises));
        Work.Add(Linked(Names, std::move(diff.Fresh), true, rises));
        return false;
    }
    // Whole again, or the grace is over: what is still missing now is split.
    FGraceUntil.reset();
    Work.Add(SplitsFound(FPrevious, std::move(diff.Missing), Now));
    Work.Add(SplitsOver(Names, Now, rises));
    Work.Add(Linked(Names, std::move(diff.Fresh), true, rises));
    // The count check starts on this connection's counts, from here.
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
    FShape->NewListing();
    TLineWork work;
    const TClockTime asked = LinksAnswered(Now);
    {
        std::vector<TWatchLine> blind;
        Blind(Now, blind);
        for (TWatchLine& line : blind)
            work.Add(std::move(line));
    }
    FHeardAt = Now;
    std::vector<TWatchLine> lines; // what follows the splits found, over and linked
    const auto done = [&] {
        for (TWatchLine& line : lines)
            work.Add(std::move(line));
        FLast = TAnswer{asked, Now};
        return std::move(work);
    };
    const auto names = std::make_shared<const TStringList>(Listed);
    const bool bare = Bare(Listed);
    const bool empty = Listed.empty();
    // A listing that shows nothing of the network, or one of a network still linking back,
    // says nothing of what an earlier watch left open.
    if (!bare && !FHidden && !FGraceUntil) {
        std::vector<TWatchLine> left;
        LeftSplits(Listed, Now, left);
        for (TWatchLine& line : left)
            work.Add(std::move(line));
    }
    if (FGraceUntil && FPrevious) {
        if (!GraceListing(names, Now, work)) {
            if (!FGraceUntil)
                SettleFalls(Now, lines);
            Notices(empty, lines);
            FLastEmpty = empty;
            return done();
        }
    }
    const TRises rises = std::exchange(FRises, std::make_shared<std::vector<TRise>>());
    if (FHidden) {
        if (bare) {
            ++FBareInRow;
        } else {
            // The links are shown again: this listing starts a fresh baseline and count check.
            FHidden = false;
            FBareInRow = 0;
            FCountCheck = TCountCheck::None;
            RememberListed(Listed);
        }
        work.Add(SplitsOver(names, Now, rises));
        Notices(empty, lines);
        FLastEmpty = empty;
        SetBaseline(names);
        return done();
    }
    std::size_t found = 0;
    if (FPrevious) {
        TDiff diff = Compare(*FPrevious, Listed);
        found = diff.Missing.size();
        work.Add(SplitsFound(FPrevious, std::move(diff.Missing), Now));
        work.Add(SplitsOver(names, Now, rises));
        // A listing that showed nothing of the network says nothing of who is new to it.
        work.Add(Linked(names, std::move(diff.Fresh), FBareInRow == 0, rises));
    } else {
        // The first listing: its servers are the network as found, none of them new.
        RememberListed(Listed);
    }
    FListed = int(std::min<std::size_t>(Listed.size(), MaxServers));
    SettleFalls(Now, lines);
    CheckCounts(Listed, found > 0, Now, lines);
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
    // The interval the time without answers is measured in: the wait before the jitter.
    if (FHidden) {
        if (!FLusersGone)
            return Jitter(FInterval = FPace.Tick());
        return FInterval = std::max(std::chrono::duration_cast<milliseconds>(
                                        FHiddenLinksAt + HiddenLinksEvery - Now),
                                    MinInterval);
    }
    if (!Counting())
        return Jitter(FInterval = MinInterval);
    // The LINKS just past the pace; counts at every tick before it.
    const milliseconds due = std::max(
        std::chrono::duration_cast<milliseconds>(FPace.LinksDue() - Now), milliseconds(200));
    if (FLusersGone)
        return FInterval = std::max(due, FPace.Pace());
    FInterval = std::min(FPace.Tick(), due);
    return std::min(Jitter(FPace.Tick()), due);
}

std::chrono::milliseconds TDetector::LusersWait() const {
    return std::max<std::chrono::milliseconds>(Pace(), std::chrono::seconds(5));
}

AnsiString TDetector::DurationText(std::chrono::seconds D) {
    return corvane::DurationText(D);
}

} // namespace corvane
