/*
 * Reorders the servers missing from a listing by the baseline's tree and follows each group until
 * it is whole again. Plan groups them, makes the header lines and records each server in FGone
 * and, for a group with a header, in FGroupOf; Back and Forget take servers out again. The servers
 * of a group share one TGroup, whose Left counts those still awaited.
 */
#include "split_shape.h"

namespace corvane {

void TSplitShape::TPlan::Describe(std::size_t At, std::uint32_t Place, TWatchLine& Line) const {
    if (!Tree || At >= Roots.size() || Place >= Tree->Size())
        return;
    Line.More.Set().Root = Tree->Entry(Roots[At]).Server;
    if (Roots[At] == Place)
        Line.More.Set().Behind = Behind[At];
    if (const std::uint32_t up = Tree->Parent(Place); up != TNetTree::kNone)
        Line.More.Set().Uplink = Tree->Entry(up).Server;
}

TSplitShape::TPlan TSplitShape::Plan(std::vector<std::uint32_t>& Missing, std::size_t BaselineSize,
                                     TClock Now) {
    TPlan plan;
    // Set before the early return: without a usable tree each missing server counts as its own
    // root.
    FLastFound = FLastRoots = Missing.size();
    if (!FTree || FTree->Size() != BaselineSize || Missing.empty())
        return plan;
    plan.Tree = FTree;
    const std::vector<TSplitGroup> groups = GroupSplits(*FTree, Missing);
    FLastRoots = groups.size();
    std::vector<std::uint32_t> ordered;
    ordered.reserve(Missing.size());
    plan.Roots.reserve(Missing.size());
    plan.Behind.reserve(Missing.size());
    for (const TSplitGroup& g : groups) {
        if (g.Behind() > 0 && !g.Uplink.empty()) {
            const AnsiString& root = FTree->Entry(g.Root).Server;
            // Before is a place in the new order: with groups of 3, 1 and 2 servers, headers of
            // the first and last stand at 0 and 4.
            plan.Headers.push_back(
                {ordered.size(), TWatchLine::NetSplit(root, g.Behind(), g.Uplink)});
            auto group = std::make_shared<TGroup>(TGroup{root, g.Behind(), g.Servers.size(), Now});
            for (std::uint32_t at : g.Servers)
                if (FGroupOf.size() < kMaxGone)
                    FGroupOf.insert_or_assign(FTree->Entry(at).Server, group);
        }
        for (std::uint32_t at : g.Servers) {
            ordered.push_back(at);
            plan.Roots.push_back(g.Root);
            plan.Behind.push_back(std::uint32_t(at == g.Root ? g.Behind() : 0));
            if (FGone.size() < kMaxGone)
                FGone.insert_or_assign(FTree->Entry(at).Server, FTree->Entry(at));
        }
    }
    // A name listed twice in the baseline is one place of the tree: its other places follow
    // in the baseline's order, as they did without a tree.
    if (ordered.size() < Missing.size()) {
        // If 3 and 8 hold the same name, Missing {3, 5, 8} may be grouped as {5, 3}, and 8 is
        // appended here. It gets no entry in Roots, so Describe leaves its line alone.
        std::vector<char> taken(BaselineSize, 0);
        for (std::uint32_t at : ordered)
            taken[at] = 1;
        for (std::uint32_t at : Missing)
            if (!taken[at])
                ordered.push_back(at);
    }
    Missing.swap(ordered);
    return plan;
}

// Leaving FGroupOf keeps a server from being counted twice. A group of 3 goes from Left 3 to 2 to
// 1 in silence, and the third return gives the line.
std::optional<TWatchLine> TSplitShape::Back(const AnsiString& Server, TClock Now) {
    FGone.erase(Server);
    const auto it = FGroupOf.find(Server);
    if (it == FGroupOf.end())
        return std::nullopt;
    const std::shared_ptr<TGroup> group = it->second;
    FGroupOf.erase(it);
    if (--group->Left > 0)
        return std::nullopt;
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(Now - group->FoundAt);
    return TWatchLine::NetSplitOver(group->Root, group->Behind, after);
}

const TLinkEntry* TSplitShape::Gone(const AnsiString& Server) const {
    const auto it = FGone.find(Server);
    return it == FGone.end() ? nullptr : &it->second;
}

// The server is no longer awaited, but no line is told: a group of 3 with one forgotten is over at
// the second return.
void TSplitShape::Forget(const AnsiString& Server) {
    FGone.erase(Server);
    if (const auto it = FGroupOf.find(Server); it != FGroupOf.end()) {
        --it->second->Left;
        FGroupOf.erase(it);
    }
}

namespace {

// The loss belongs to the whole group, so a server that left behind another root is passed over.
void TellUsers(TWatchLine& Line, std::int64_t Users) {
    if (Line.What == TEvent::NetSplit ||
        (Line.What == TEvent::SplitFound &&
         (Line.More->Root.empty() || Line.More->Root == Line.Server)))
        Line.TookUsers(Users);
}

} // namespace

TLineWork WithUsersLost(TLineWork Work, std::int64_t Users) {
    TLineWork out;
    for (TLineWork::TPart& part : Work.Parts()) {
        if (TWatchLine* line = std::get_if<TWatchLine>(&part)) {
            TellUsers(*line, Users);
            out.Add(std::move(*line));
        } else {
            // The maker is wrapped, not run: its line is still built only when asked for, and may
            // still be none.
            out.Add(TLineMaker([maker = std::move(std::get<TLineMaker>(part)),
                                Users]() mutable -> std::optional<TWatchLine> {
                std::optional<TWatchLine> line = maker();
                if (line)
                    TellUsers(*line, Users);
                return line;
            }));
        }
    }
    return out;
}

} // namespace corvane
