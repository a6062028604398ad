#pragma once
// The shape of the network as one listing gives it: each RPL_LINKS line names a server, its
// uplink and its hop count, so the listing is a tree rooted at the server the watch is on.
// A hostile peer writes the uplinks: cycles, self-uplinks, unknown uplinks and hop counts that
// are no number are taken apart here in linear time, without recursion.

#include "platform/sysutils.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane {

// 364 <me> <server> <uplink> :<hops> <info>
struct TLinkEntry {
    AnsiString Server;
    AnsiString Uplink;
    std::optional<int> Hops; // none when the trailing text does not start with a number
    AnsiString Info;
};

// The same as views into the line, for the session's read path.
struct TLinkFields {
    std::string_view Server, Uplink, Info;
    std::optional<int> Hops;
};
// Server, uplink and hop count out of the parameters after the 364's nick ("<server> <uplink>
// :<hops> <info>"); none when the server is missing.
std::optional<TLinkFields> ParseLinkFields(std::string_view Params);
std::optional<TLinkEntry> ParseLinkEntry(std::string_view Params);

class TNetTree {
public:
    static constexpr std::uint32_t kNone = 0xffffffffu;

    TNetTree() = default;
    // Entries in the order the server sent them; the tree's indices are their places.
    explicit TNetTree(std::vector<TLinkEntry> Entries);

    std::size_t Size() const { return FEntries.size(); }
    bool Empty() const { return FEntries.empty(); }
    const TLinkEntry& Entry(std::uint32_t At) const { return FEntries[At]; }
    // kNone for a root: the server the watch is on, a server whose uplink is unknown, or the
    // server where a cycle of uplinks was cut.
    std::uint32_t Parent(std::uint32_t At) const { return FParent[At]; }
    std::uint32_t Depth(std::uint32_t At) const { return FDepth[At]; }
    // Roots first by name, then each subtree depth first, siblings by name.
    const std::vector<std::uint32_t>& Order() const { return FOrder; }
    // The place of a server (as SameText compares), or kNone.
    std::uint32_t Find(std::string_view Server) const;
    // The places of At's children, by name.
    std::vector<std::uint32_t> Children(std::uint32_t At) const;
    // The roots, by name.
    std::vector<std::uint32_t> Roots() const;
    // The listing tells no shape: every server names itself as its uplink, or every server
    // hangs off one root while some hop counts say they are further away (links flattened).
    bool Flat() const { return FFlat; }
    // Servers whose uplink is not in the listing, or whose uplinks ran in a circle.
    std::size_t Orphans() const { return FOrphans; }

private:
    std::vector<TLinkEntry> FEntries;
    std::vector<std::uint32_t> FParent;
    std::vector<std::uint32_t> FDepth;
    std::vector<std::uint32_t> FOrder;
    // Children of each node as a range of FKids, sorted by name.
    std::vector<std::uint32_t> FKidsFrom;
    std::vector<std::uint32_t> FKids;
    // Places by name, open addressing: a name listed twice keeps its first place.
    struct TSlot {
        std::uint32_t At;
        std::uint32_t Tag; // the hash's high half: most other names are passed without a compare
    };
    std::vector<TSlot> FTable;
    std::size_t FMask = 0;
    bool FFlat = false;
    std::size_t FOrphans = 0;
};

// The servers of one split that share a root: the highest server of them whose uplink stayed.
struct TSplitGroup {
    std::uint32_t Root = TNetTree::kNone;
    AnsiString Uplink; // the server the root left; empty for a root of the tree
    // Root first, then the rest in the tree's order.
    std::vector<std::uint32_t> Servers;
    std::size_t Behind() const { return Servers.empty() ? 0 : Servers.size() - 1; }
};

// Missing: places in Tree of the servers a listing lacks (any order, no repeats needed). The
// groups come in the tree's order, each root before the servers behind it.
std::vector<TSplitGroup> GroupSplits(const TNetTree& Tree,
                                     const std::vector<std::uint32_t>& Missing);

} // namespace corvane
