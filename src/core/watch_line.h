#pragma once
// One line of the message list, as the watch hands it to its listeners.

#include "platform/sysutils.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace corvane {

enum class TLineKind {
    Split,   // "Split found : " and a server
    Pong,    // the answer to a PING
    Ident,   // an ident request and its reply
    Error,   // something that did not work, and what follows from it
    Over,    // "Split over : ", a server back after a split
    Network, // what the watch learnt of the network: hidden or lagging links, server counts
    Server,  // the server's own words: an ERROR line, a refusal, a notice
    Link,    // the connection: lost, back, another nick
};

struct TWatchLine {
    TLineKind Kind = TLineKind::Error;
    AnsiString Text;
    AnsiString Server;       // the server of a split or split-over line; empty otherwise
    bool SelectLast = false; // the list selects its last line after this one
    // What a tool reading the output wants without parsing the text: how long the split of a
    // split-over line lasted, and the number of a "Servers lost"/"Servers back" line.
    std::optional<std::int64_t> Seconds = std::nullopt;
    std::optional<std::int64_t> Count = std::nullopt;
    int HiddenLost = 0; // servers gone by the count of a network that hides its links
};

using TLineEvent = std::function<void(const TWatchLine& Line)>;
using TLinesEvent = std::function<void(const std::vector<TWatchLine>& Lines)>;

} // namespace corvane
