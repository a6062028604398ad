#pragma once
// What the watch makes of the server's replies: the comparison of two listings, the pace of the
// requests, networks that hide their links or serve them late, and servers back after a split.
// No socket, no timer: every event carries its time, so the whole of it runs from a table.

#include "name_set.h"
#include "pace.h"
#include "platform/classes.h"
#include "platform/sysutils.h"
#include "watch_line.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvane {

enum class TAsk { Links, Lusers };

class TSplitShape;
class TNetTree;

class TDetector {
public:
    TDetector();
    ~TDetector();
    // The works it gives hold it.
    TDetector(const TDetector&) = delete;
    TDetector& operator=(const TDetector&) = delete;
    // The server the session is connected to: the prefix of its 001 welcome. A new connection:
    // the hidden-links, lag and count rules start afresh, with its own counts only.
    void Welcome(const AnsiString& ServerName);
    // The welcome of a connection made again after a loss: the relink grace begins. Until a
    // listing holds every server of the old baseline again (or, with hidden links, the count
    // is back), and at most RelinkGrace, missing servers are not reported.
    void Reconnected(TClockTime Now);
    // A request went out (the watch's first LINKS, or what NextAsk chose).
    void Sent(TAsk Ask, TClockTime Now);
    // An answered listing (at its 365). Returns the lines for the message list, in order: the
    // splits found, the splits over, then what the listing tells of the network. The splits
    // found and over are made, and the open splits follow them, as the work is run: the works
    // of one detector are run in the order they were given, and while it lives.
    // Tree: the shape of the same listing, a place for each name, or none. With the shape of
    // the listing before, the servers that left are told by the part of the network they left
    // with.
    TLineWork ListingWork(const TStringList& Names, TClockTime Now,
                          std::shared_ptr<const TNetTree> Tree = {});
    // The same, every line made at once.
    std::vector<TWatchLine> Listing(const TStringList& Names, TClockTime Now,
                                    std::shared_ptr<const TNetTree> Tree = {}) {
        return ListingWork(Names, Now, std::move(Tree)).All();
    }
    // A LINKS or LUSERS refused with 263 (try again).
    void Refused(TClockTime Now);
    // LINKS refused otherwise (421, 481, ...): the watch goes on by counts.
    std::vector<TWatchLine> LinksRefused(const AnsiString& Text, TClockTime Now);
    // LUSERS gave no count the watch can read: on this connection only LINKS is asked.
    std::vector<TWatchLine> LusersGivenUp(const AnsiString& Text);
    // The server count of a 251 reply, whenever it comes (welcome burst or asked). After a
    // NextAsk that gave Lusers it is that request's answer.
    std::vector<TWatchLine> ServerCount(int Servers, TClockTime Now);
    // A NOTICE to the watcher from a server (its text after the trailing colon). Kept only
    // while a LINKS is awaited, listed with an empty listing; right after one, listed at once.
    std::vector<TWatchLine> Notice(const AnsiString& Text);
    // What the next tick asks, decided at the tick; recorded as sent.
    TAsk NextAsk(TClockTime Now);
    // How long the watch waits, after an answer or refusal, before the next tick; jittered.
    std::chrono::milliseconds Wait(TClockTime Now);
    // How long a LUSERS may go without a readable 251 before it is given up.
    std::chrono::milliseconds LusersWait() const;
    // The learned LINKS pace: the gap between requests the server answers (2 s when unpaced).
    std::chrono::milliseconds Pace() const { return FPace.Pace(); }
    // D and up to a fifth of D more, at random: watchers that met drift apart.
    std::chrono::milliseconds Jitter(std::chrono::milliseconds D) { return FPace.Jitter(D); }
    void Seed(std::uint32_t Value) { FPace.Seed(Value); }
    // The baseline: the names of the last compared listing (none before the first).
    const std::shared_ptr<const TStringList>& Previous() const { return FPrevious; }
    void ForgetPrevious() { FPrevious.reset(); }
    // Servers found split and not yet back, as far as the works given have run.
    std::size_t SplitsOpen() const { return FFound.size(); }
    // The servers split now, with the time each was found.
    std::vector<std::pair<AnsiString, TClockTime>> OpenSplits() const {
        return {FFound.begin(), FFound.end()};
    }
    // The shape of the baseline, and how the last listing that had each split server showed it.
    const TSplitShape& Shape() const { return *FShape; }
    bool InGrace() const { return FGraceUntil.has_value(); }
    // A LINKS or LUSERS is in flight.
    std::optional<TAsk> Awaited() const { return FAsked; }

    // The two largest units, the smaller left out when it is 0, truncated: "45 s",
    // "3 min 12 s", "1 min", "1 h 2 min", "1 h", "2 d 3 h". 0 s and less are "0 s".
    static AnsiString DurationText(std::chrono::seconds D);
    // The servers of Previous missing from Current, in Previous's order, a duplicate in
    // Previous once for each time: what the nested loop with SameText gives, in linear time.
    static TStringList Missing(const TStringList& Previous, const TStringList& Current);
    // The same, as the places of those servers in Previous.
    static std::vector<std::uint32_t> MissingAt(const TStringList& Previous,
                                                const TStringList& Current);
    // N of "... on N servers" (or "on 1 server") in a 251's text after the nick, as in
    // ":There are 5 users and 0 services on 3 servers"; nullopt when no such words.
    static std::optional<int> ServerCountOf(const AnsiString& TextAfterNick);

    static constexpr std::chrono::milliseconds MinInterval = TPace::MinInterval;
    static constexpr std::chrono::milliseconds MaxInterval = TPace::MaxInterval;
    // How often a LUSERS takes the place of a LINKS on a network that keeps up.
    static constexpr std::chrono::seconds LusersEvery{30};
    // How often a network that hides its links is asked for them again.
    static constexpr std::chrono::seconds HiddenLinksEvery{300};
    static constexpr std::chrono::seconds RelinkGrace{60};
    // A count outside this is no count.
    static constexpr int MaxServers = 1000000;
    static constexpr bool IsCount(int N) { return N >= 1 && N <= MaxServers; }
    // Splits never over (a network that renames its servers) must not grow the table for
    // ever: past this, the older half goes.
    static constexpr std::size_t MaxFound = 100000;

private:
    bool Bare(const TStringList& Names) const;
    // LINKS cannot keep up (paced, lagging, hidden, refused): LUSERS at every tick between.
    bool Counting() const { return FPace.Paced() || FLagNoted || FHidden || FGraceCount; }
    void LinksAnswered(TClockTime Now);
    void EnterHidden(TClockTime Now, std::vector<TWatchLine>& Lines);
    // The splits found at Missing, places in Baseline: each remembered as its line is made.
    TLineMaker SplitsFound(std::shared_ptr<const TStringList> Baseline,
                           std::vector<std::uint32_t> Missing, TClockTime Now);
    // Names become the baseline, with the tree ListingWork was given.
    void SetBaseline(std::shared_ptr<const TStringList> Names);
    // The splits of Names over: each forgotten as its line is made.
    TLineMaker SplitsOver(std::shared_ptr<const TStringList> Names, TClockTime Now);
    void CheckLag(const TStringList& Names, bool Split, std::vector<TWatchLine>& Lines);
    void Notices(bool Empty, std::vector<TWatchLine>& Lines);
    void RememberSplit(const AnsiString& Name, TClockTime Now);
    // A grace listing: true when the grace is over and the listing is compared as always.
    bool GraceListing(const std::shared_ptr<const TStringList>& Names, TClockTime Now,
                      TLineWork& Work);

    // The state, rule by rule. The comparison and the pace are always on; the other rules
    // are small machines:
    //
    //   rule          states (fields)                   moved by
    //   relink grace  off | on (FGraceUntil)            Reconnected with a baseline: on; a
    //                 | on by count (+ FGraceCount)     listing with the whole baseline, a
    //                                                   count back to FGraceCount, or the end
    //                                                   of RelinkGrace: off
    //   hidden links  shown | learning (FBareInRow >= 2, two bare listings: learning, the next
    //                 FLearnCount, FHiddenTest          tick asks a count; the count that
    //                 CountDecides) | suspect           answers, above 1: suspect; the next
    //                 (FHiddenTest Suspect) | hidden    listing bare: hidden; a listing that
    //                 (FHidden)                         shows more: shown
    //   count check   none | counted | asked            a 251: counted; a LINKS after it:
    //                 (FCountCheck)                     asked; the listing that answers it is
    //                                                   set against FCount (CheckLag): none
    //
    // What must agree:
    // - In the grace no listing is compared and no count checked: FPrevious is the old
    //   baseline until the grace ends, and FCheckedCount starts on this connection's counts.
    // - Where links are hidden (FHidden) no name is compared: only counts are said, and a
    //   listing that shows the links again starts the baseline and the count check afresh.
    // - FLostSaid counts servers a "Servers lost" of a count told and no listing has named:
    //   the listing that names them says the split and no second count line; CheckLag sets it
    //   to what the listing still names. FNamedSinceCount is the other way round: splits a
    //   listing named that the next count's fall must not say again.
    // - FUnlisted (counted, never listed) is taken only from a listing that lost no names of
    //   its own; FUnlistedGone of them are out and come back only by the count.
    // - Counting() (paced, lagging, hidden, or relinking by count) asks a count at every
    //   tick before the LINKS is due.
    AnsiString FConnected;
    std::shared_ptr<const TStringList> FPrevious;
    std::unique_ptr<TSplitShape> FShape;
    std::shared_ptr<const TNetTree> FListedTree; // of the listing being compared
    TPace FPace;

    std::optional<TAsk> FAsked; // the request in flight
    std::optional<TAsk> FLastAsk;
    std::optional<TClockTime> FLusersAt; // the last LUSERS asked or 251 received
    bool FLusersGone = false;            // this connection gives no readable count
    bool FLusersGoneNoted = false;
    bool FLinksGoneNoted = false; // LINKS refused for good: said once
    bool FLastEmpty = false;      // the last listing was empty and nothing was asked since

    enum class TCountCheck { None, Counted, Asked };
    std::optional<int> FCount;        // the latest 251 on this connection
    std::optional<int> FCheckedCount; // the count at the last check, or the first one seen
    TCountCheck FCountCheck = TCountCheck::None;
    std::optional<int> FNormalExcess; // the smallest listing size - count seen: services
    std::optional<int> FUnlisted;     // servers counted but never listed
    int FUnlistedGone = 0;            // of those, gone and not back
    int FLostSaid = 0;                // count drops said at once, not yet checked by a listing
    int FNamedSinceCount = 0;         // splits a listing named since the last count
    bool FLagNoted = false;

    enum class THiddenTest { None, CountDecides, Suspect };
    int FBareInRow = 0;
    bool FLearnCount = false; // the next tick asks LUSERS once for the count
    // CountDecides: the next count tells whether bare listings hide the links; Suspect: it
    // said so, and the next listing, bare too, confirms.
    THiddenTest FHiddenTest = THiddenTest::None;
    bool FHidden = false;
    bool FHiddenNoted = false;
    TClockTime FHiddenLinksAt{};

    std::optional<TClockTime> FGraceUntil;
    std::optional<int> FGraceCount;  // the count to be back to, where links were hidden
    std::optional<int> FCountBefore; // the last count of the connection before
    bool FWasHidden = false;

    // The time of each "Split found" not yet over, by name.
    std::unordered_map<AnsiString, TClockTime, TNameHash, TNameEqual> FFound;
    TStringList FNotices; // since the last LINKS
    std::unordered_set<AnsiString> FNoticesShown;
};

} // namespace corvane
