#pragma once
// One line of the message list, as the watch hands it to its listeners.

#include "platform/sysutils.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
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

// Makes the lines of work that grows with what a peer sent, one a call, in order; nullopt once
// it is done. What it changes besides, it changes as it goes: makers run in the order given.
using TLineMaker = std::function<std::optional<TWatchLine>()>;

// The lines of one event: lines made already and makers of more, in order.
class TLineWork {
public:
    using TPart = std::variant<TWatchLine, TLineMaker>;

    void Add(TWatchLine Line) { FParts.emplace_back(std::move(Line)); }
    void Add(TLineMaker Maker) { FParts.emplace_back(std::move(Maker)); }
    std::vector<TPart>& Parts() { return FParts; }

    // Every line at once, the makers run to their end.
    std::vector<TWatchLine> All() && {
        std::vector<TWatchLine> lines;
        for (TPart& part : FParts) {
            if (TLineMaker* maker = std::get_if<TLineMaker>(&part)) {
                while (std::optional<TWatchLine> line = (*maker)())
                    lines.push_back(std::move(*line));
            } else {
                lines.push_back(std::move(std::get<TWatchLine>(part)));
            }
        }
        FParts.clear();
        return lines;
    }

private:
    std::vector<TPart> FParts;
};

} // namespace corvane
