#pragma once
// corvane --map: the network's tree as one listing gives it, for a terminal or a tool.

#include "core/net_tree.h"
#include "platform/classes.h"

namespace corvane {

// The servers in the tree's order, each indented two blanks a level below its uplink, with
// its hop count and description; where the links are hidden or flattened a first line says
// so and the list is flat. Peer text in its visible form.
AnsiString MapText(const TNetTree& Tree);
// One JSON object: "flat", and "servers" in the tree's order, each with server, uplink (null
// for a root), hops (null when none was given), depth and info.
AnsiString MapJson(const TNetTree& Tree);
// A listing that told no uplinks: its names alone.
TNetTree NamesOnly(const TStringList& Names);

class TWatch;
// Once the watch has compared a listing: prints its tree to standard output and returns true.
bool PrintMap(const TWatch& Watch, bool Json);

} // namespace corvane
