#pragma once
// What a watch tells its listeners: one event a line of the message list. Each event is made
// by one of the makers below, which also make its text; the list, the output, the history and
// the alerts read what happened from What and the fields, never from the text.

#include "platform/sysutils.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace corvane {

// The class of a line, as the output names it ("split", "network", ...).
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

// What happened. A new kind gets a maker, a text in TWatchLine::TextOf and a class in KindOf.
enum class TEvent {
    SplitFound,        // Server split from the network; Times: when
    SplitOver,         // Server back, Seconds after it split; Times, MinSeconds, MaxSeconds
    ServersLost,       // Count servers gone by the server count, Lost says why no name shows it
    ServersBack,       // Count servers back by the server count; Times as SplitOver's
    ServerLinked,      // Server joined the network, in no listing of this watch before
    StillSplit,        // Server split since Times.FoundAt, left open by an earlier watch
    Blind,             // Network (the server) answered nothing for Number seconds
    LinksHidden,       // the network hides its links: splits are seen by the count only
    LinksLag,          // the links list lags behind the count
    LinksRefused,      // the server does not answer LINKS (Detail: its words)
    LusersRefused,     // nor LUSERS (Detail: its words or ours)
    ListingTooLong,    // a listing of Number names, ignored
    ConnectionLost,    // to Network
    Reconnected,       // to Network
    NoAnswer,          // from Network for Number seconds
    NickInUse,         // Nick is taken, NewNick tried
    NoFreeNick,        // on Network
    ServerText,        // Detail: an ERROR line, a refusal, a notice
    Pong,              // Detail: the answer as the session gives it
    IdentRequest,      // Detail: the asking address
    IdentReplied,      // Detail: the reply
    IdentNoPermission, // for port Number
    IdentPortInUse,
    IdentNotStarted,
    NetSplit,     // Server (the root) and Behind servers behind it left Uplink
    NetSplitOver, // Server (the root) and Behind servers behind it back, Seconds after
    TlsAnswered,  // the server speaks TLS on a plain connection
    Report,       // Detail: a line of our own about something that did not work
};

// Why servers lost by the count have no name of their own in the list.
enum class TLostWhy {
    NamesHidden,  // the network hides its links
    NotYetListed, // the listing has not caught up with the count yet
    NotListed,    // servers the listing never names
};

using TWallTime = std::chrono::system_clock::time_point;

// The evidence of a split: it began between the last answer that had the server (by name or
// by count) and the first that lacked it, and ended between the last answer that lacked it and
// the first that has it again. Those not known yet are unset. EndBlind: the watch had no
// answers in the time the end fell in, so only the lower bound of the duration holds.
// FoundCut: FoundAt is a time the history kept, cut down to its second; it stands for any time
// in that second.
struct TSplitTimes {
    std::optional<TWallTime> LastSeenAt, FoundAt, LastMissingAt, OverAt;
    bool EndBlind = false;
    bool FoundCut = false;
};

// A value of its owner's kept on the heap, copied with it: a pointer's room while unset. Read
// it with -> (an unset one reads as T{}); Set() makes it.
template <typename T> class TApart {
public:
    TApart() = default;
    TApart(const TApart& O) : FValue(O.FValue ? std::make_unique<T>(*O.FValue) : nullptr) {}
    TApart(TApart&&) noexcept = default;
    TApart& operator=(const TApart& O) {
        if (this != &O)
            FValue = O.FValue ? std::make_unique<T>(*O.FValue) : nullptr;
        return *this;
    }
    TApart& operator=(TApart&&) noexcept = default;
    ~TApart() = default;

    const T& operator*() const {
        static const T unset{};
        return FValue ? *FValue : unset;
    }
    const T* operator->() const { return &**this; }
    T& Set() {
        if (!FValue)
            FValue = std::make_unique<T>();
        return *FValue;
    }

private:
    std::unique_ptr<T> FValue;
};

// What only some kinds of event carry.
struct TWatchLineMore {
    // What a tool reading the output wants without parsing the text: how long the split of a
    // split-over line lasted, and the number of a "Servers lost"/"Servers back" line.
    std::optional<std::int64_t> Seconds = std::nullopt;
    std::optional<std::int64_t> Count = std::nullopt;
    // The bounds of Seconds, whole seconds that hold it: LastMissingAt - FoundAt (down) and
    // OverAt - LastSeenAt (up). Set with Seconds where all four times are known.
    std::optional<std::int64_t> MinSeconds, MaxSeconds;
    int HiddenLost = 0; // servers gone by the count of a network that hides its links
    TLostWhy Lost = TLostWhy::NamesHidden;
    AnsiString Network;       // the server the watch connects to, for the connection's events
    AnsiString Detail;        // words of the server or of ours that the text carries
    AnsiString Nick, NewNick; // NickInUse
    // ListingTooLong: the names; NoAnswer, Blind: the seconds of silence; IdentNoPermission: the
    // port.
    // Not Count nor Seconds: those are what the output gives a tool, for the lines that have them.
    std::int64_t Number = 0;
    // Where the tree of the network is known: the server a split server left (its own uplink)
    // and the highest server that left with it; Behind, on the root's own events, how many
    // servers left with it.
    AnsiString Uplink;
    AnsiString Root;
    std::optional<std::int64_t> Behind = std::nullopt;
    // The fall of the network's user count from the count before a split to the one right
    // after it, on the root's events of a listing whose servers all left with one root.
    std::optional<std::int64_t> Users = std::nullopt;
    // ServersLost by a count a listing has not caught up with: the listing the servers are
    // among, where nothing but its names can be them; none where that is not known.
    std::shared_ptr<const std::vector<AnsiString>> Among = {};
    // ServersBack: of servers an earlier watch counted lost, told back by this one.
    bool Left = false;
};

struct TWatchLine {
    TEvent What = TEvent::Report;
    TLineKind Kind = TLineKind::Error; // KindOf(What)
    AnsiString Text;                   // made from the rest by TextOf
    AnsiString Server;                 // the server of a split or split-over line; empty otherwise
    bool SelectLast = false;           // the list selects its last line after this one
    TSplitTimes Times;
    // The network: its server's NETWORK= name, else "<host>:<port>"; the watch sets it on
    // every event it tells.
    AnsiString NetworkName;
    // The rest apart: events read in a long run (the split lines of a listing) cost twice as
    // much each once the event is past about 224 bytes (bench_output_cost).
    TApart<TWatchLineMore> More;
    // Sets Users and the text that tells them.
    void TookUsers(std::int64_t N);
    // Takes the length of a split over, its bounds and their times, and the text that tells it.
    void TookLength(const TWatchLine& Over);

    static TLineKind KindOf(TEvent What);
    // The text of E with ServerShown in the place of its server (the server itself in Text).
    static AnsiString TextOf(const TWatchLine& E, const AnsiString& ServerShown);
    // The text as the list shows it: a server name that is no printable ASCII in its visible
    // form, so that it cannot pass for another.
    AnsiString ShownText() const;
    // How long a split over lasted, as its text says it: "21 s", "17–25 s", "at least 41 s".
    AnsiString LengthText() const;

    static TWatchLine SplitFound(const AnsiString& Server, const TSplitTimes& Times = {});
    // After may be negative where the clock went back: then "0 s".
    static TWatchLine SplitOver(const AnsiString& Server, std::chrono::seconds After);
    // The duration and its bounds from the four times: "after 21 s" where the bounds are
    // within a second of each other, else "after 17–25 s"; "after at least 41 s" at a blind end.
    static TWatchLine SplitOver(const AnsiString& Server, const TSplitTimes& Times);
    static TWatchLine ServersLost(int Count, TLostWhy Why, const TSplitTimes& Times = {});
    static TWatchLine ServersBack(int Count, const TSplitTimes& Times = {});
    static TWatchLine ServerLinked(const AnsiString& Server);
    static TWatchLine StillSplit(const AnsiString& Server, TWallTime Since);
    static TWatchLine Blind(const AnsiString& Server, std::chrono::seconds For);
    static TWatchLine LinksHidden();
    static TWatchLine LinksLag();
    static TWatchLine LinksRefused(const AnsiString& Words);
    static TWatchLine LusersRefused(const AnsiString& Words);
    static TWatchLine ListingTooLong(std::size_t Names);
    static TWatchLine ConnectionLost(const AnsiString& Network);
    static TWatchLine Reconnected(const AnsiString& Network);
    static TWatchLine NoAnswer(const AnsiString& Network, std::chrono::seconds For);
    static TWatchLine NickInUse(const AnsiString& Nick, const AnsiString& NewNick);
    static TWatchLine NoFreeNick(const AnsiString& Network);
    static TWatchLine ServerText(const AnsiString& Words);
    static TWatchLine Pong(const AnsiString& Text);
    static TWatchLine IdentRequest(const AnsiString& Address);
    static TWatchLine IdentReplied(const AnsiString& Reply);
    static TWatchLine IdentNoPermission(std::uint16_t Port);
    static TWatchLine IdentPortInUse();
    static TWatchLine IdentNotStarted();
    static TWatchLine NetSplit(const AnsiString& Root, std::size_t Behind,
                               const AnsiString& Uplink);
    static TWatchLine NetSplitOver(const AnsiString& Root, std::size_t Behind,
                                   std::chrono::seconds After);
    static TWatchLine TlsAnswered();
    static TWatchLine Report(const AnsiString& Text);

private:
    static TWatchLine Made(TWatchLine E);
};
static_assert(sizeof(TWatchLine) <= 192, "a field only some events carry goes into More");

// "1,240": a count a person reads at a glance.
AnsiString GroupedNumber(std::int64_t N);

// "3 min 12 s": the two largest units of D; "0 s" for none or less.
AnsiString DurationText(std::chrono::seconds D);
// From Min to Max, the units they share said once: "17–25 s", "1 min 5–9 s", "58 s–1 min 2 s".
AnsiString DurationRangeText(std::chrono::seconds Min, std::chrono::seconds Max);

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
