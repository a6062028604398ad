#pragma once
// What the tree adds to a split: the servers that left together are told as one part of the
// network ("Net split : ..."), root first, and that part is told back once every one of its
// servers has returned. It also keeps, for each server split now, how the last listing that had
// it showed it, for the map.

#include "name_set.h"
#include "net_tree.h"
#include "watch_line.h"

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace corvane {

class TSplitShape {
public:
    using TClock = std::chrono::steady_clock::time_point;

    // The tree of the listing that becomes the baseline; none when that listing told none.
    void Listed(std::shared_ptr<const TNetTree> Tree) { FTree = std::move(Tree); }
    const std::shared_ptr<const TNetTree>& Tree() const { return FTree; }

    // What the tree adds to the split lines of one listing.
    struct TPlan {
        struct THeader {
            std::size_t Before = 0; // told before this place of Missing
            TWatchLine Line;
        };
        std::vector<THeader> Headers;
        // The tree of the baseline and, for each place of Missing, the root it left with.
        std::shared_ptr<const TNetTree> Tree;
        std::vector<std::uint32_t> Roots;
        std::vector<std::uint32_t> Behind; // at a root's own place: the servers behind it
        // Sets the root and the uplink of the split line of place At of Missing, which is
        // Place in the baseline.
        void Describe(std::size_t At, std::uint32_t Place, TWatchLine& Line) const;
    };
    // Missing: places in the baseline of BaselineSize names whose tree is Tree(). Puts them in
    // the tree's order, each part of the network that left root first, with a line for each
    // part of more than one server. Without a tree of the baseline nothing moves.
    TPlan Plan(std::vector<std::uint32_t>& Missing, std::size_t BaselineSize, TClock Now);
    // A server is back: the line that tells its part of the network back, when it was the
    // last of it.
    std::optional<TWatchLine> Back(const AnsiString& Server, TClock Now);
    // The splits the last listing found, and the parts of the network they left in (each
    // server its own part where no tree told them).
    void NewListing() { FLastFound = FLastRoots = 0; }
    std::size_t LastFound() const { return FLastFound; }
    std::size_t LastRoots() const { return FLastRoots; }

    // How the last listing that had Server showed it; none when no tree showed it.
    const TLinkEntry* Gone(const AnsiString& Server) const;
    void Forget(const AnsiString& Server);

    // Bounds of what is kept for splits never over.
    static constexpr std::size_t kMaxGone = 100000;

private:
    struct TGroup {
        AnsiString Root;
        std::size_t Behind = 0;
        std::size_t Left = 0; // not back yet
        TClock FoundAt{};
    };
    std::shared_ptr<const TNetTree> FTree;
    std::size_t FLastFound = 0;
    std::size_t FLastRoots = 0;
    std::unordered_map<AnsiString, TLinkEntry, TNameHash, TNameEqual> FGone;
    // The part each server split now left with, while it has more than one server.
    std::unordered_map<AnsiString, std::shared_ptr<TGroup>, TNameHash, TNameEqual> FGroupOf;
};

// The lines of a listing whose splits all left with one root, with Users, the fall of the
// user count, told on that root's events.
TLineWork WithUsersLost(TLineWork Work, std::int64_t Users);

} // namespace corvane
