#include "detector.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

namespace corvane {

namespace {

// Up to eight bytes from p, the rest zero.
std::uint64_t Load(const char* p, std::size_t n) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    return w;
}

// Upper-cases the ASCII letters of eight bytes at once, as UpperCase does one by one: a byte
// below 0x80 whose low seven bits lie in 'a'..'z' loses its 0x20.
std::uint64_t FoldWord(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = ones * 0x80;
    const std::uint64_t seven = x & ~high;
    const std::uint64_t fromA = seven + ones * (0x80 - 'a');
    const std::uint64_t pastZ = seven + ones * (0x80 - 'z' - 1);
    return x ^ ((fromA & ~pastZ & ~x & high) >> 2);
}

// A hash of the name as SameText sees it: names equal under SameText hash alike.
std::uint64_t FoldHash(std::string_view s) {
    std::uint64_t h = s.size();
    for (std::size_t i = 0; i < s.size(); i += 8) {
        h = (h ^ FoldWord(Load(s.data() + i, std::min<std::size_t>(8, s.size() - i)))) *
            0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    return h ^ (h >> 32);
}

// The names of a listing as SameText tells them apart: open addressing in one flat array of
// views. A node per name, as std::unordered_set has, cost most of the time at 100,000 names.
class TNameSet {
public:
    explicit TNameSet(const TStringList& Names) {
        std::size_t capacity = 16;
        while (capacity < Names.size() * 2)
            capacity *= 2;
        FSlots.resize(capacity);
        FMask = capacity - 1;
        ForEach(Names, [this](const AnsiString& name, std::uint64_t h) {
            TSlot& slot = FSlots[Find(name, h)];
            if (!slot.Data) {
                slot = TSlot{Tag(h), static_cast<std::uint32_t>(name.size()), name.data()};
                ++FSize;
            }
        });
    }
    // Step(place in Names, whether the set holds the name) for each of Names, in order.
    template <class TStep> void Look(const TStringList& Names, TStep Step) const {
        ForEach(Names, [&](const AnsiString& name, std::uint64_t h) {
            Step(std::size_t(&name - Names.data()), FSlots[Find(name, h)].Data != nullptr);
        });
    }
    // Marks the names of Names that the set holds.
    void Mark(const TStringList& Names) {
        FMarked.assign(FSlots.size(), false);
        ForEach(Names, [this](const AnsiString& name, std::uint64_t h) {
            const std::size_t i = Find(name, h);
            if (FSlots[i].Data)
                FMarked[i] = true;
        });
    }
    // Step(place in Names, whether Mark saw the name) for each of Names, all held by the set.
    template <class TStep> void LookMarked(const TStringList& Names, TStep Step) const {
        ForEach(Names, [&](const AnsiString& name, std::uint64_t h) {
            Step(std::size_t(&name - Names.data()), bool(FMarked[Find(name, h)]));
        });
    }
    // Distinct names.
    std::size_t Size() const { return FSize; }
    // Of those, the ones Mark saw.
    std::size_t Marked() const {
        return std::size_t(std::count(FMarked.begin(), FMarked.end(), true));
    }

private:
    // The view itself, not the string that holds it: one memory read fewer per probe.
    // A name is at most a line of the session's 16 MiB listing: its size fits 32 bits.
    struct TSlot {
        std::uint32_t Tag = 0;
        std::uint32_t Size = 0;
        const char* Data = nullptr;
    };
    static std::uint32_t Tag(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }

    // The slot of the name, or the empty slot where it would go; half the slots stay empty.
    std::size_t Find(std::string_view Name, std::uint64_t h) const {
        for (std::size_t i = h & FMask;; i = (i + 1) & FMask) {
            const TSlot& slot = FSlots[i];
            if (!slot.Data ||
                (slot.Tag == Tag(h) && SameText(std::string_view(slot.Data, slot.Size), Name)))
                return i;
        }
    }

    // Hashes a block of names and asks for their slots before probing any of them, so that
    // the memory reads of the block overlap instead of following one another.
    template <class TStep> void ForEach(const TStringList& Names, TStep Step) const {
        constexpr std::size_t block = 16;
        std::uint64_t hashes[block];
        for (std::size_t first = 0; first < Names.size(); first += block) {
            const std::size_t end = std::min(Names.size(), first + block);
            for (std::size_t i = first; i < end; ++i) {
                if (i + block < Names.size())
                    __builtin_prefetch(Names[i + block].data());
                hashes[i - first] = FoldHash(Names[i]);
                __builtin_prefetch(&FSlots[hashes[i - first] & FMask]);
            }
            for (std::size_t i = first; i < end; ++i)
                Step(Names[i], hashes[i - first]);
        }
    }

    std::vector<TSlot> FSlots;
    std::vector<bool> FMarked;
    std::size_t FMask = 0;
    std::size_t FSize = 0;
};

} // namespace

std::size_t TNameHash::operator()(std::string_view Name) const {
    return static_cast<std::size_t>(FoldHash(Name));
}

namespace {

constexpr std::size_t kMaxNotices = 16;
constexpr std::size_t kMaxNoticesShown = 256;

} // namespace

TDetector::TDetector() : FRandom(std::random_device{}()) {}

std::chrono::milliseconds TDetector::Jitter(std::chrono::milliseconds D) {
    if (D.count() <= 0)
        return D;
    std::uniform_int_distribution<long long> extra(0, D.count() / 5);
    return D + std::chrono::milliseconds(extra(FRandom));
}

void TDetector::Welcome(const AnsiString& ServerName) {
    FConnected = ServerName;
    // A new connection: what the old one said of counts and links says nothing of this one.
    if (FCount)
        FCountBefore = FCount;
    FWasHidden = FHidden;
    FCount.reset();
    FCheckedCount.reset();
    FCountWaits = FLinksAfterCount = false;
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
        FLinksAskedAt = Now;
        FNotices.clear();
        if (FCountWaits)
            FLinksAfterCount = true;
    } else {
        FLusersAt = Now;
    }
}

std::chrono::milliseconds TDetector::Target() const {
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

std::chrono::milliseconds TDetector::Pace() const {
    if (!FPaced)
        return MinInterval;
    return FAnsweredGap && *FAnsweredGap > FRefusedGap ? *FAnsweredGap : Target();
}

void TDetector::LinksAnswered(TClockTime Now) {
    const std::optional<TClockTime> asked = std::exchange(FLinksAskedAt, std::nullopt);
    if (FAsked == TAsk::Links)
        FAsked.reset();
    const TClockTime at = asked.value_or(Now);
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
}

void TDetector::Refused(TClockTime Now) {
    const std::optional<TAsk> asked = std::exchange(FAsked, std::nullopt);
    if (asked == TAsk::Lusers) {
        // LUSERS is paced too: the ticks between the LINKS slow down.
        FTick = std::min(FTick * 2, std::max(Pace(), MinInterval));
        return;
    }
    const TClockTime at = FLinksAskedAt.value_or(Now);
    FLinksAskedAt.reset();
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

bool TDetector::Bare(const TStringList& Names) const {
    // With no welcome seen, only an empty listing is known to show nothing of the network.
    if (FConnected.empty())
        return Names.empty();
    return std::all_of(Names.begin(), Names.end(),
                       [this](const AnsiString& n) { return SameText(n, FConnected); });
}

std::vector<std::uint32_t> TDetector::MissingAt(const TStringList& Previous,
                                                const TStringList& Current) {
    std::vector<std::uint32_t> missing;
    const auto add = [&missing](std::size_t at, bool held) {
        if (!held)
            missing.push_back(static_cast<std::uint32_t>(at));
    };
    // The set is made of the shorter list: a network back from a split has many more names
    // than the listing before.
    if (Previous.size() < Current.size()) {
        TNameSet previous(Previous);
        previous.Mark(Current);
        previous.LookMarked(Previous, add);
    } else {
        TNameSet(Current).Look(Previous, add);
    }
    return missing;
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
    return [this, baseline = std::move(Baseline),
            missing = std::make_shared<const std::vector<std::uint32_t>>(std::move(Missing)),
            next = std::size_t(0), Now]() mutable -> std::optional<TWatchLine> {
        if (next == missing->size())
            return std::nullopt;
        if (next == 0) // one growth for the whole listing, not a rehash every doubling
            FFound.reserve(std::min(FFound.size() + missing->size(), MaxFound + 1));
        const AnsiString& name = (*baseline)[(*missing)[next++]];
        RememberSplit(name, Now);
        return TWatchLine::SplitFound(name);
    };
}

TLineMaker TDetector::SplitsOver(std::shared_ptr<const TStringList> Names, TClockTime Now) {
    return [this, names = std::move(Names), next = std::size_t(0),
            Now]() mutable -> std::optional<TWatchLine> {
        while (!FFound.empty() && next < names->size()) {
            const AnsiString& name = (*names)[next++];
            const auto it = FFound.find(name);
            if (it == FFound.end())
                continue;
            const auto after = std::chrono::duration_cast<std::chrono::seconds>(Now - it->second);
            FFound.erase(it);
            return TWatchLine::SplitOver(name, after);
        }
        return std::nullopt;
    };
}

void TDetector::CheckLag(const TStringList& Names, bool Split, std::vector<TWatchLine>& Lines) {
    // Only a listing asked after the count can be set against it: one asked before may have
    // been answered before a split that the count already shows.
    if (!FLinksAfterCount || !FCount)
        return;
    FLinksAfterCount = false;
    FCountWaits = false;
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
    FCountWaits = FLinksAfterCount = false;
    FBareInRow = Bare(*Names) ? 1 : 0;
    FPrevious = Names;
    return false;
}

TLineWork TDetector::ListingWork(const TStringList& Listed, TClockTime Now) {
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
            FCountWaits = FLinksAfterCount = false;
            FCheckedCount = FCount;
        }
        work.Add(SplitsOver(names, Now));
        Notices(empty, lines);
        FLastEmpty = empty;
        FPrevious = names;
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
    if (std::exchange(FHiddenSuspect, false) && bare)
        EnterHidden(Now, lines);
    // Two listings that show nothing of the network: a count asked now tells whether it
    // hides its links or is one server alone (a leaf whose hub is away).
    if (FBareInRow == 2 && !FLusersGone)
        FLearnCount = true;
    // Only the count that answers it decides: a later one may be a server coming back before
    // a paced listing shows it.
    FCountDecides = FBareInRow >= 2 && (FCountDecides || FBareInRow == 2);
    FPrevious = names;
    return done();
}

std::vector<TWatchLine> TDetector::LinksRefused(const AnsiString& Text, TClockTime Now) {
    std::vector<TWatchLine> lines;
    if (FAsked == TAsk::Links)
        FAsked.reset();
    FLinksAskedAt.reset();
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
        FTick = MinInterval;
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
    FCountWaits = true;
    FLinksAfterCount = false;
    if (FHidden) {
        if (before && Servers < *before)
            lines.push_back(TWatchLine::ServersLost(*before - Servers, TLostWhy::NamesHidden));
        else if (before && Servers > *before)
            lines.push_back(TWatchLine::ServersBack(Servers - *before));
    } else if (std::exchange(FCountDecides, false) && FBareInRow >= 2 && Servers > 1) {
        // The next listing confirms: a leaf whose hub is just back has its count first.
        FHiddenSuspect = true;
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
        if (Now + std::chrono::milliseconds(100) < FLinksDue)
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
            return Jitter(FTick);
        return std::max(
            std::chrono::duration_cast<milliseconds>(FHiddenLinksAt + HiddenLinksEvery - Now),
            MinInterval);
    }
    if (!Counting())
        return Jitter(MinInterval);
    // The LINKS just past the pace; counts at every tick before it.
    const milliseconds due =
        std::max(std::chrono::duration_cast<milliseconds>(FLinksDue - Now), milliseconds(200));
    if (FLusersGone)
        return due;
    return std::min(Jitter(FTick), due);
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
