/*
 * Renders a tree of servers as text or JSON and writes it to standard output in one go. PrintMap
 * takes the detector's tree when there is one, else has NamesOnly build one from the previous
 * listing's names. Both formatters walk the indexes of Order(), so they give the same servers in
 * the same order.
 */
#include "map_print.h"

#include "core/split_shape.h"
#include "core/uWatch.h"
#include "headless.h"
#include "platform/visible.h"

#include <cstdio>

namespace corvane {

namespace {

constexpr const char* kFlat = "This network hides or flattens its links: its servers, flat";

} // namespace

AnsiString MapText(const TNetTree& Tree) {
    AnsiString out;
    if (Tree.Flat())
        out += AnsiString(kFlat) + "\n";
    for (std::uint32_t at : Tree.Order()) {
        const TLinkEntry& e = Tree.Entry(at);
        // At depth 2 a name gets four blanks; a flat tree gets none, whatever its depths.
        if (!Tree.Flat())
            out.append(std::size_t(2) * Tree.Depth(at), ' ');
        out += VisibleName(e.Server);
        // Tests that a count is present, not its value: 0 hops still prints " (0)".
        if (e.Hops)
            out += " (" + IntToStr(*e.Hops) + ")";
        if (!e.Info.empty()) {
            out += ' ';
            AppendVisibleControls(out, e.Info);
        }
        out += '\n';
    }
    return out;
}

AnsiString MapJson(const TNetTree& Tree) {
    AnsiString out =
        AnsiString("{\"flat\": ") + (Tree.Flat() ? "true" : "false") + ", \"servers\": [";
    bool first = true;
    for (std::uint32_t at : Tree.Order()) {
        const TLinkEntry& e = Tree.Entry(at);
        // The separator goes before every entry but the first, so an empty tree gives "servers":
        // [].
        out += first ? "" : ", ";
        first = false;
        const std::uint32_t up = Tree.Parent(at);
        out += "{\"server\": " + JsonString(e.Server) + ", \"uplink\": " +
               (up == TNetTree::kNone ? AnsiString("null") : JsonString(Tree.Entry(up).Server)) +
               ", \"hops\": " + (e.Hops ? IntToStr(*e.Hops) : AnsiString("null")) +
               ", \"depth\": " + IntToStr(Tree.Depth(at)) + ", \"info\": " + JsonString(e.Info) +
               "}";
    }
    return out + "]}\n";
}

TNetTree NamesOnly(const TStringList& Names) {
    std::vector<TLinkEntry> entries;
    entries.reserve(Names.size());
    for (const AnsiString& n : Names)
        entries.push_back({n, n, std::nullopt, {}});
    return TNetTree(std::move(entries));
}

bool PrintMap(const TWatch& Watch, bool Json) {
    // Must come first: NamesOnly below dereferences Previous().
    if (!Watch.Previous())
        return false;
    const std::shared_ptr<const TNetTree>& tree = Watch.Detector().Shape().Tree();
    // A named local, since shown may refer to it until the output is built.
    const TNetTree names = tree ? TNetTree() : NamesOnly(*Watch.Previous());
    const TNetTree& shown = tree ? *tree : names;
    const AnsiString out = Json ? MapJson(shown) : MapText(shown);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return true;
}

} // namespace corvane
