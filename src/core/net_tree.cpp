#include "net_tree.h"

#include "name_set.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace corvane {

namespace {

char Fold(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// The first eight bytes upper-cased, big-endian: most names are ordered by it alone.
std::uint64_t SortKey(std::string_view s) {
    std::uint64_t k = 0;
    for (std::size_t i = 0; i < 8; ++i)
        k = (k << 8) | (i < s.size() ? std::uint8_t(Fold(s[i])) : 0u);
    return k;
}

bool FoldLess(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = std::uint8_t(Fold(a[i])), y = std::uint8_t(Fold(b[i]));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

} // namespace

std::optional<TLinkFields> ParseLinkFields(std::string_view Params) {
    const auto word = [&Params]() {
        while (!Params.empty() && Params.front() == ' ')
            Params.remove_prefix(1);
        const std::size_t blank = std::min(Params.find(' '), Params.size());
        const std::string_view w = Params.substr(0, blank);
        Params.remove_prefix(blank);
        return w;
    };
    TLinkFields f;
    f.Server = word();
    if (f.Server.empty())
        return std::nullopt;
    f.Uplink = word();
    while (!Params.empty() && Params.front() == ' ')
        Params.remove_prefix(1);
    if (!Params.empty() && Params.front() == ':')
        Params.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < Params.size() && Params[digits] >= '0' && Params[digits] <= '9')
        ++digits;
    if (digits > 0 && digits <= 9 && (digits == Params.size() || Params[digits] == ' ')) {
        int hops = 0;
        for (std::size_t i = 0; i < digits; ++i)
            hops = hops * 10 + (Params[i] - '0');
        f.Hops = hops;
        Params.remove_prefix(digits);
        if (!Params.empty())
            Params.remove_prefix(1);
    }
    f.Info = Params;
    return f;
}

std::optional<TLinkEntry> ParseLinkEntry(std::string_view Params) {
    const std::optional<TLinkFields> f = ParseLinkFields(Params);
    if (!f)
        return std::nullopt;
    return TLinkEntry{AnsiString(f->Server), AnsiString(f->Uplink), f->Hops, AnsiString(f->Info)};
}

TNetTree::TNetTree(std::vector<TLinkEntry> Entries) : FEntries(std::move(Entries)) {
    const std::size_t n = FEntries.size();
    if (n >= kNone)
        FEntries.resize(kNone - 1);
    const auto count = std::uint32_t(FEntries.size());

    // Names into an open-addressed table; a name listed twice keeps its first place.
    std::size_t slots = 16;
    while (slots < 2 * std::size_t(count))
        slots <<= 1;
    FTable.assign(slots, TSlot{kNone, 0});
    FMask = slots - 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t h = FoldHash(FEntries[i].Server);
        const auto tag = std::uint32_t(h >> 32);
        std::size_t s = h & FMask;
        while (
            FTable[s].At != kNone &&
            (FTable[s].Tag != tag || !SameText(FEntries[FTable[s].At].Server, FEntries[i].Server)))
            s = (s + 1) & FMask;
        if (FTable[s].At == kNone)
            FTable[s] = TSlot{i, tag};
    }

    FParent.assign(count, kNone);
    bool everySelf = count >= 2;
    std::uint32_t up = kNone;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Servers behind one uplink are mostly listed one after another.
        if (i == 0 || FEntries[i].Uplink != FEntries[i - 1].Uplink)
            up = Find(FEntries[i].Uplink);
        const bool self = up == i || SameText(FEntries[i].Uplink, FEntries[i].Server);
        everySelf = everySelf && self;
        if (up == kNone)
            ++FOrphans;
        else if (!self)
            FParent[i] = up;
    }

    // Uplinks that run in a circle reach no root: each circle is cut at its server first by
    // name, so the same listing always gives the same tree. Walks end at a server seen before,
    // so all of them together pass each server a bounded number of times.
    std::vector<std::uint32_t> walk(count, kNone); // the walk that passed a server
    std::vector<char> rooted(count, 0);
    for (std::uint32_t start = 0; start < count; ++start) {
        std::uint32_t at = start;
        while (at != kNone && !rooted[at] && walk[at] == kNone) {
            walk[at] = start;
            at = FParent[at];
        }
        if (at != kNone && !rooted[at] && walk[at] == start) {
            // at is on a circle of this walk's own making.
            std::uint32_t cut = at;
            for (std::uint32_t c = FParent[at]; c != at; c = FParent[c])
                if (FoldLess(FEntries[c].Server, FEntries[cut].Server))
                    cut = c;
            FParent[cut] = kNone;
            ++FOrphans;
        }
        // Everything this walk passed now leads to a root.
        for (std::uint32_t c = start; c != kNone && !rooted[c]; c = FParent[c])
            rooted[c] = 1;
    }

    // Children as ranges of one array, each range sorted by name.
    FKidsFrom.assign(std::size_t(count) + 2, 0);
    for (std::uint32_t i = 0; i < count; ++i)
        ++FKidsFrom[(FParent[i] == kNone ? count : FParent[i]) + 1];
    for (std::size_t i = 1; i < FKidsFrom.size(); ++i)
        FKidsFrom[i] += FKidsFrom[i - 1];
    FKids.assign(count, 0);
    {
        std::vector<std::uint32_t> next(FKidsFrom.begin(), FKidsFrom.end() - 1);
        for (std::uint32_t i = 0; i < count; ++i)
            FKids[next[FParent[i] == kNone ? count : FParent[i]]++] = i;
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
    for (std::uint32_t p = 0; p <= count; ++p) {
        const std::uint32_t from = FKidsFrom[p], to = FKidsFrom[p + 1];
        if (to - from < 2)
            continue;
        keyed.clear();
        for (std::uint32_t k = from; k < to; ++k)
            keyed.emplace_back(SortKey(FEntries[FKids[k]].Server), FKids[k]);
        std::sort(keyed.begin(), keyed.end(), [this](const auto& a, const auto& b) {
            if (a.first != b.first)
                return a.first < b.first;
            if (FoldLess(FEntries[a.second].Server, FEntries[b.second].Server))
                return true;
            if (FoldLess(FEntries[b.second].Server, FEntries[a.second].Server))
                return false;
            return a.second < b.second;
        });
        for (std::uint32_t k = from; k < to; ++k)
            FKids[k] = keyed[k - from].second;
    }

    // Depth first from the roots, with a stack of its own: a chain of 100,000 is 100,000 deep.
    FDepth.assign(count, 0);
    FOrder.reserve(count);
    std::vector<std::uint32_t> stack;
    for (std::uint32_t r = FKidsFrom[count + 1]; r-- > FKidsFrom[count];)
        stack.push_back(FKids[r]);
    while (!stack.empty()) {
        const std::uint32_t at = stack.back();
        stack.pop_back();
        FOrder.push_back(at);
        for (std::uint32_t k = FKidsFrom[at + 1]; k-- > FKidsFrom[at];) {
            FDepth[FKids[k]] = FDepth[at] + 1;
            stack.push_back(FKids[k]);
        }
    }

    // Flattened links hang every server off the one it is on, while their hop counts still
    // tell how far away they are.
    bool star = count >= 2 && FKidsFrom[count + 1] - FKidsFrom[count] == 1;
    bool farHops = false;
    for (std::uint32_t i = 0; star && i < count; ++i) {
        star = FDepth[i] <= 1;
        farHops = farHops || (FEntries[i].Hops && *FEntries[i].Hops > 1);
    }
    FFlat = everySelf || (star && farHops);
}

std::uint32_t TNetTree::Find(std::string_view Server) const {
    if (FTable.empty())
        return kNone;
    const std::uint64_t h = FoldHash(Server);
    const auto tag = std::uint32_t(h >> 32);
    for (std::size_t s = h & FMask; FTable[s].At != kNone; s = (s + 1) & FMask)
        if (FTable[s].Tag == tag && SameText(FEntries[FTable[s].At].Server, Server))
            return FTable[s].At;
    return kNone;
}

std::vector<std::uint32_t> TNetTree::Children(std::uint32_t At) const {
    if (At >= FEntries.size())
        return {};
    return {FKids.begin() + FKidsFrom[At], FKids.begin() + FKidsFrom[At + 1]};
}

std::vector<std::uint32_t> TNetTree::Roots() const {
    const std::size_t n = FEntries.size();
    if (n == 0)
        return {};
    return {FKids.begin() + FKidsFrom[n], FKids.begin() + FKidsFrom[n + 1]};
}

std::vector<TSplitGroup> GroupSplits(const TNetTree& Tree,
                                     const std::vector<std::uint32_t>& Missing) {
    std::vector<TSplitGroup> groups;
    if (Missing.empty())
        return groups;
    std::vector<std::uint32_t> group(Tree.Size(), TNetTree::kNone);
    constexpr std::uint32_t kMissing = TNetTree::kNone - 1;
    for (std::uint32_t at : Missing)
        if (at < Tree.Size())
            group[at] = kMissing;
    // In the tree's order a parent comes before its children, so one pass groups them.
    for (std::uint32_t at : Tree.Order()) {
        if (group[at] != kMissing)
            continue;
        const std::uint32_t up = Tree.Parent(at);
        if (up != TNetTree::kNone && group[up] != TNetTree::kNone && group[up] != kMissing) {
            group[at] = group[up];
            groups[group[at]].Servers.push_back(at);
            continue;
        }
        group[at] = std::uint32_t(groups.size());
        TSplitGroup g;
        g.Root = at;
        if (up != TNetTree::kNone)
            g.Uplink = Tree.Entry(up).Server;
        g.Servers.push_back(at);
        groups.push_back(std::move(g));
    }
    return groups;
}

} // namespace corvane
