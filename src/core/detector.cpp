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
    // Step(name, whether the set holds it) for each of Names, in order.
    template <class TStep> void Look(const TStringList& Names, TStep Step) const {
        ForEach(Names, [&](const AnsiString& name, std::uint64_t h) {
            Step(name, FSlots[Find(name, h)].Data != nullptr);
        });
    }
    // Distinct names.
    std::size_t Size() const { return FSize; }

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
    std::size_t FMask = 0;
    std::size_t FSize = 0;
};

} // namespace

std::size_t TNameHash::operator()(std::string_view Name) const {
    return static_cast<std::size_t>(FoldHash(Name));
}

namespace {

TWatchLine NetworkLine(const AnsiString& Text) {
    return TWatchLine{TLineKind::Network, Text, {}, false};
}

// A server whose splits are never over (a network that renames its servers) must not grow the
// table for ever: past this, the older half goes.
constexpr std::size_t kMaxFound = 100000;

constexpr std::size_t kMaxNotices = 16;
constexpr std::size_t kMaxNoticesShown = 256;

} // namespace

void TDetector::Welcome(const AnsiString& ServerName) {
    FConnected = ServerName;
    // A new connection: a count from before it is nothing to check a listing against. Only a
    // drop of the count counts as lag, so the first count on it (the welcome's, perhaps while
    // a hub just back is still linking) is where the next check starts.
    FCheckedCount.reset();
    FCountWaits = FLinksAfterCount = false;
}

void TDetector::Answered() {
    FAsked.reset();
    if (FInterval <= MinInterval)
        return;
    if (++FAnsweredInRow >= StepDownAfter) {
        FInterval = std::max(FInterval / 2, MinInterval);
        FAnsweredInRow = 0;
    }
}

void TDetector::Refused(TClockTime) {
    FAsked.reset();
    FInterval = std::min(FInterval * 2, MaxInterval);
    FAnsweredInRow = 0;
}

bool TDetector::Bare(const TStringList& Names) const {
    // With no welcome seen, only an empty listing is known to show nothing of the network.
    if (FConnected.empty())
        return Names.empty();
    return std::all_of(Names.begin(), Names.end(),
                       [this](const AnsiString& n) { return SameText(n, FConnected); });
}

TStringList TDetector::Missing(const TStringList& Previous, const TStringList& Current) {
    const TNameSet current(Current);
    TStringList missing;
    current.Look(Previous, [&missing](const AnsiString& name, bool held) {
        if (!held)
            missing.push_back(name);
    });
    return missing;
}

void TDetector::RememberSplit(const AnsiString& Name, TClockTime Now) {
    FFound.try_emplace(Name, Now);
    if (FFound.size() <= kMaxFound)
        return;
    std::vector<TClockTime> times;
    times.reserve(FFound.size());
    for (const auto& [name, at] : FFound)
        times.push_back(at);
    auto middle = times.begin() + std::ptrdiff_t(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    std::erase_if(FFound, [cut = *middle](const auto& entry) { return entry.second < cut; });
}

void TDetector::Compare(const TStringList& Names, TClockTime Now, std::vector<TWatchLine>& Lines) {
    if (!FPrevious)
        return;
    TStringList missing = Missing(*FPrevious, Names);
    // One growth for the whole listing, not a rehash every doubling.
    FFound.reserve(std::min(FFound.size() + missing.size(), kMaxFound + 1));
    Lines.reserve(Lines.size() + missing.size());
    for (AnsiString& name : missing) {
        RememberSplit(name, Now);
        Lines.push_back(TWatchLine{TLineKind::Split, "Split found : " + name, name, false});
    }
}

void TDetector::SplitsOver(const TStringList& Names, TClockTime Now,
                           std::vector<TWatchLine>& Lines) {
    if (FFound.empty())
        return;
    for (const AnsiString& name : Names) {
        const auto it = FFound.find(name);
        if (it == FFound.end())
            continue;
        const auto after = std::chrono::duration_cast<std::chrono::seconds>(Now - it->second);
        FFound.erase(it);
        Lines.push_back(TWatchLine{TLineKind::Over,
                                   "Split over : " + name + " after " + DurationText(after), name,
                                   false});
        if (FFound.empty())
            return;
    }
}

void TDetector::CheckLag(const TStringList& Names, std::vector<TWatchLine>& Lines) {
    // Only a listing asked after the count can be set against it: one asked before may have
    // been answered before a split that the count already shows.
    if (!FLinksAfterCount || !FCount)
        return;
    FLinksAfterCount = false;
    FCountWaits = false;
    const long long excess = (long long)TNameSet(Names).Size() - *FCount;
    // Services listed but not counted are a constant excess; only more than that is lag.
    const long long normal = std::max(excess, 0ll);
    if (!FNormalExcess || normal < *FNormalExcess)
        FNormalExcess = normal;
    // Each server the count lost since the last check, and the listing still names, once.
    const long long dropped = (long long)*std::exchange(FCheckedCount, FCount) - *FCount;
    const long long lost = std::min(excess - *FNormalExcess, dropped);
    if (lost <= 0)
        return;
    if (!FLagNoted) {
        FLagNoted = true;
        Lines.push_back(NetworkLine("This network's links list lags behind its server count: "
                                    "splits may show minutes late"));
    }
    Lines.push_back(
        NetworkLine("Servers lost : " + IntToStr(lost) + " (not yet in the links list)"));
}

void TDetector::Notices(bool Empty, std::vector<TWatchLine>& Lines) {
    if (Empty) {
        for (const AnsiString& text : FNotices) {
            if (FNoticesShown.contains(text))
                continue;
            if (FNoticesShown.size() >= kMaxNoticesShown)
                FNoticesShown.clear();
            FNoticesShown.insert(text);
            Lines.push_back(TWatchLine{TLineKind::Server, "Server: " + text, {}, false});
        }
    }
    FNotices.clear();
}

void TDetector::Notice(const AnsiString& Text) {
    if (FNotices.size() < kMaxNotices)
        FNotices.push_back(Text);
}

void TDetector::EnterHidden(TClockTime Now, std::vector<TWatchLine>& Lines) {
    FHidden = true;
    FHiddenLinksAt = Now;
    FLearnCount = false;
    if (!FHiddenNoted) {
        FHiddenNoted = true;
        Lines.push_back(
            NetworkLine("This network hides its server links: splits cannot be seen by name"));
    }
}

std::vector<TWatchLine> TDetector::Listing(const TStringList& Names, TClockTime Now) {
    std::vector<TWatchLine> lines;
    Answered();
    const bool bare = Bare(Names);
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
        SplitsOver(Names, Now, lines);
        Notices(Names.empty(), lines);
        FPrevious = Names;
        return lines;
    }
    Compare(Names, Now, lines);
    SplitsOver(Names, Now, lines);
    CheckLag(Names, lines);
    Notices(Names.empty(), lines);
    FBareInRow = bare ? FBareInRow + 1 : 0;
    if (FBareInRow >= 2) {
        if (!FCount) {
            // Asked once, when the second such listing comes; a later 251 is used all the same.
            FLearnCount = FBareInRow == 2;
        } else if (*FCount > 1) {
            EnterHidden(Now, lines);
        }
    }
    FPrevious = Names;
    return lines;
}

std::vector<TWatchLine> TDetector::ServerCount(int Servers, TClockTime Now) {
    std::vector<TWatchLine> lines;
    if (Servers < 0)
        return lines;
    // Only listings earn a step down of the pace, unless counts are all the watch asks for:
    // a LUSERS in between must not make the next LINKS come sooner than the server allows.
    if (FAsked == TAsk::Lusers) {
        if (FHidden)
            Answered();
        else
            FAsked.reset();
    }
    FLusersAt = Now;
    const std::optional<int> before = std::exchange(FCount, Servers);
    if (!FCheckedCount)
        FCheckedCount = Servers;
    FCountWaits = true;
    FLinksAfterCount = false;
    if (FHidden) {
        if (before && Servers < *before)
            lines.push_back(
                NetworkLine("Servers lost : " + IntToStr(*before - Servers) + " (names hidden)"));
        else if (before && Servers > *before)
            lines.push_back(NetworkLine("Servers back : " + IntToStr(Servers - *before)));
    } else if (FBareInRow >= 2 && Servers > 1) {
        EnterHidden(Now, lines);
    }
    return lines;
}

TAsk TDetector::NextAsk(TClockTime Now) {
    if (!FLusersAt)
        FLusersAt = Now;
    TAsk ask = TAsk::Links;
    if (FHidden) {
        if (Now - FHiddenLinksAt >= HiddenLinksEvery)
            FHiddenLinksAt = Now;
        else
            ask = TAsk::Lusers;
    } else if (FLearnCount) {
        FLearnCount = false;
        ask = TAsk::Lusers;
    } else if (FLastAsk != TAsk::Lusers &&
               Now - *FLusersAt >= std::max<std::chrono::milliseconds>(LusersEvery, FInterval)) {
        // Never two in a row: the listing after the count is the one set against it.
        ask = TAsk::Lusers;
    }
    if (ask == TAsk::Lusers)
        FLusersAt = Now;
    else if (FCountWaits)
        FLinksAfterCount = true;
    FAsked = FLastAsk = ask;
    return ask;
}

AnsiString TDetector::DurationText(std::chrono::seconds D) {
    struct TUnit {
        long long Seconds;
        const char* Name;
    };
    static constexpr TUnit units[] = {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}};
    const long long s = D.count();
    if (s <= 0)
        return "0 s";
    std::size_t i = 0;
    while (s < units[i].Seconds)
        ++i;
    AnsiString text;
    const auto add = [&text](long long n, const char* unit) {
        if (!text.empty())
            text += ' ';
        text += IntToStr(n);
        text += ' ';
        text += unit;
    };
    add(s / units[i].Seconds, units[i].Name);
    if (i + 1 < std::size(units)) {
        const long long next = s % units[i].Seconds / units[i + 1].Seconds;
        if (next != 0)
            add(next, units[i + 1].Name);
    }
    return text;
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
