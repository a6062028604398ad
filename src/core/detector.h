#pragma once
// What the watch makes of the server's replies: the comparison of two listings, the pace of the
// requests, networks that hide their links or serve them late, and servers back after a split.
// No socket, no timer: every event carries its time, so the whole of it runs from a table.

#include "platform/classes.h"
#include "platform/sysutils.h"
#include "watch_line.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvane {

using TClockTime = std::chrono::steady_clock::time_point;

enum class TAsk { Links, Lusers };

// Hash and equality of server names as SameText compares them. Not noexcept on purpose: the
// standard containers then keep each node's hash instead of computing it again for every node
// a look-up or a rehash passes, which made 100,000 inserts take 90 ms.
struct TNameHash {
    std::size_t operator()(std::string_view Name) const;
};
struct TNameEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        return SameText(a, b);
    }
};

class TDetector {
public:
    // The server the session is connected to: the prefix of its 001 welcome.
    void Welcome(const AnsiString& ServerName);
    // An answered listing (at its 365). Returns the lines for the message list, in order: the
    // splits found, the splits over, then what the listing tells of the network.
    std::vector<TWatchLine> Listing(const TStringList& Names, TClockTime Now);
    // A LINKS or LUSERS refused with 263 (try again).
    void Refused(TClockTime Now);
    // The server count of a 251 reply, whenever it comes (welcome burst or asked). After a
    // NextAsk that gave Lusers it is that request's answer.
    std::vector<TWatchLine> ServerCount(int Servers, TClockTime Now);
    // A NOTICE to the watcher (its text after the trailing colon).
    void Notice(const AnsiString& Text);
    // What the next tick asks, decided at the tick.
    TAsk NextAsk(TClockTime Now);
    // How long the watch waits, after an answer or refusal, before the next tick.
    std::chrono::milliseconds Interval() const { return FInterval; }
    // The baseline: the names of the last compared listing (nullopt before the first).
    const std::optional<TStringList>& Previous() const { return FPrevious; }
    void ForgetPrevious() { FPrevious.reset(); }
    // True while the network hides its links and the watch follows the server count.
    bool HidesLinks() const { return FHidden; }

    // The two largest units, the smaller left out when it is 0, truncated: "45 s",
    // "3 min 12 s", "1 min", "1 h 2 min", "1 h", "2 d 3 h". 0 s and less are "0 s".
    static AnsiString DurationText(std::chrono::seconds D);
    // The servers of Previous missing from Current, in Previous's order, a duplicate in
    // Previous once for each time: what the nested loop with SameText gives, in linear time.
    static TStringList Missing(const TStringList& Previous, const TStringList& Current);
    // N of "... on N servers" (or "on 1 server") in a 251's text after the nick, as in
    // ":There are 5 users and 0 services on 3 servers"; nullopt when no such words.
    static std::optional<int> ServerCountOf(const AnsiString& TextAfterNick);

    static constexpr std::chrono::milliseconds MinInterval{2000};
    static constexpr std::chrono::milliseconds MaxInterval{60000};
    // Answers in a row at one interval before it is halved.
    static constexpr int StepDownAfter = 10;
    // How often a LUSERS takes the place of a LINKS to check the listing against the count.
    static constexpr std::chrono::seconds LusersEvery{30};
    // How often a network that hides its links is asked for them again.
    static constexpr std::chrono::seconds HiddenLinksEvery{300};

private:
    void Answered();
    bool Bare(const TStringList& Names) const;
    void EnterHidden(TClockTime Now, std::vector<TWatchLine>& Lines);
    void Compare(const TStringList& Names, TClockTime Now, std::vector<TWatchLine>& Lines);
    void SplitsOver(const TStringList& Names, TClockTime Now, std::vector<TWatchLine>& Lines);
    void CheckLag(const TStringList& Names, std::vector<TWatchLine>& Lines);
    void Notices(bool Empty, std::vector<TWatchLine>& Lines);
    void RememberSplit(const AnsiString& Name, TClockTime Now);

    AnsiString FConnected;
    std::optional<TStringList> FPrevious;

    std::chrono::milliseconds FInterval = MinInterval;
    int FAnsweredInRow = 0;
    std::optional<TAsk> FAsked; // the request in flight, when NextAsk chose it
    std::optional<TAsk> FLastAsk;
    std::optional<TClockTime> FLusersAt; // the last LUSERS asked or 251 received

    std::optional<int> FCount;        // the latest 251
    std::optional<int> FCheckedCount; // the count at the last check, or the first one seen
    bool FCountWaits = false;      // a 251 came that no listing asked after it has been set against
    bool FLinksAfterCount = false; // a LINKS was asked after that 251
    std::optional<int> FNormalExcess; // the smallest listing size - count seen: services
    bool FLagNoted = false;

    int FBareInRow = 0;
    bool FLearnCount = false; // the next tick asks LUSERS once for the count
    bool FHidden = false;
    bool FHiddenNoted = false;
    TClockTime FHiddenLinksAt{};

    // The time of each "Split found" not yet over, by name.
    std::unordered_map<AnsiString, TClockTime, TNameHash, TNameEqual> FFound;
    TStringList FNotices; // since the last listing
    std::unordered_set<AnsiString> FNoticesShown;
};

} // namespace corvane
