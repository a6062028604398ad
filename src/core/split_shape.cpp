#include "split_shape.h"

namespace corvane {

AnsiString TSplitShape::SplitText(const AnsiString& Root, std::size_t Behind,
                                  const AnsiString& Uplink) {
    return "Net split : " + Root + " and " + IntToStr(std::int64_t(Behind)) +
           (Behind == 1 ? " server" : " servers") + " behind it left " + Uplink;
}

std::vector<TSplitShape::THeader> TSplitShape::Plan(std::vector<std::uint32_t>& Missing,
                                                    std::size_t BaselineSize, TClock Now) {
    std::vector<THeader> headers;
    if (!FTree || FTree->Size() != BaselineSize || Missing.empty())
        return headers;
    const std::vector<TSplitGroup> groups = GroupSplits(*FTree, Missing);
    std::vector<std::uint32_t> ordered;
    ordered.reserve(Missing.size());
    for (const TSplitGroup& g : groups) {
        if (g.Behind() > 0 && !g.Uplink.empty()) {
            const AnsiString& root = FTree->Entry(g.Root).Server;
            headers.push_back(
                {ordered.size(), TWatchLine{TLineKind::Network,
                                            SplitText(root, g.Behind(), g.Uplink), root, false}});
            auto group = std::make_shared<TGroup>(TGroup{root, g.Behind(), g.Servers.size(), Now});
            for (std::uint32_t at : g.Servers)
                if (FGroupOf.size() < kMaxGone)
                    FGroupOf.insert_or_assign(FTree->Entry(at).Server, group);
        }
        for (std::uint32_t at : g.Servers) {
            ordered.push_back(at);
            if (FGone.size() < kMaxGone)
                FGone.insert_or_assign(FTree->Entry(at).Server, FTree->Entry(at));
        }
    }
    // A name listed twice in the baseline is one place of the tree: its other places follow
    // in the baseline's order, as they did without a tree.
    if (ordered.size() < Missing.size()) {
        std::vector<char> taken(BaselineSize, 0);
        for (std::uint32_t at : ordered)
            taken[at] = 1;
        for (std::uint32_t at : Missing)
            if (!taken[at])
                ordered.push_back(at);
    }
    Missing.swap(ordered);
    return headers;
}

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
    return TWatchLine{TLineKind::Network,
                      "Net split over : " + group->Root + " and " +
                          IntToStr(std::int64_t(group->Behind)) +
                          (group->Behind == 1 ? " server" : " servers") + " behind it after " +
                          TDetector::DurationText(after),
                      group->Root,
                      false,
                      std::max<std::int64_t>(0, after.count()),
                      {}};
}

const TLinkEntry* TSplitShape::Gone(const AnsiString& Server) const {
    const auto it = FGone.find(Server);
    return it == FGone.end() ? nullptr : &it->second;
}

void TSplitShape::Forget(const AnsiString& Server) {
    FGone.erase(Server);
    if (const auto it = FGroupOf.find(Server); it != FGroupOf.end()) {
        --it->second->Left;
        FGroupOf.erase(it);
    }
}

} // namespace corvane
