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
#include <functional>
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

// A split an earlier watch of the network left open, its end not seen: its server and the
// evidence that watch kept, to the second.
struct TLeftSplit {
    AnsiString Server; // empty for servers seen lost by the count alone
    TWallTime LastSeenAt, FoundAt, LastMissingAt;
    // By the count alone: how many, and the listing they were among. They are back once a
    // listing, or listings one after another, have named every server of it again.
    int Count = 0;
    std::shared_ptr<const TStringList> Among = {};
};

class TDetector {
public:
    TDetector();
    ~TDetector();
    // The works it gives hold it.
    TDetector(const TDetector&) = delete;
    TDetector& operator=(const TDetector&) = delete;
    // The server the session is connected to: the prefix of its 001 welcome. A new connection:
    // the hidden-links, lag and count rules start afresh, with its own counts only, and a
    // request not answered yet counts from Now.
    void Welcome(const AnsiString& ServerName, TClockTime Now);
    // The welcome of a connection made again after a loss: the relink grace begins. Until a
    // listing holds every server of the old baseline again (or, with hidden links, the count
    // is back), and at most RelinkGrace, missing servers are not reported.
    void Reconnected(TClockTime Now);
    // A request went out (the watch's first LINKS, or what NextAsk chose).
    void Sent(TAsk Ask, TClockTime Now);
    // An answered listing (at its 365). Returns the lines for the message list, in order: a
    // time without answers before it, the splits found, the splits over, the servers linked,
    // then what the listing tells of the network. The splits found and over are made, and the
    // open splits follow them, as the work is run: the works of one detector are run in the
    // order they were given, and while it lives.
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
    // A new network: no baseline, and no server of the old one was listed before.
    void ForgetPrevious() {
        FPrevious.reset();
        FEverListed.clear();
        FLeft.clear();
        FLeftCounted.clear();
    }
    // The splits an earlier watch left open, in the place of those given before. The next
    // listing that shows the network tells each that it lists over, from the evidence kept,
    // and each other one still split ("Still split since"), open from then on. None of them is
    // a server new to the network.
    void Inherit(std::vector<TLeftSplit> Splits);
    // Servers found split and not yet back, as far as the works given have run.
    std::size_t SplitsOpen() const { return FFound.size(); }
    // The servers split now, with the time each was found.
    std::vector<std::pair<AnsiString, TClockTime>> OpenSplits() const {
        std::vector<std::pair<AnsiString, TClockTime>> open;
        open.reserve(FFound.size());
        for (const auto& [name, times] : FFound)
            open.emplace_back(name, times.Found);
        return open;
    }
    // The shape of the baseline, and how the last listing that had each split server showed it.
    const TSplitShape& Shape() const { return *FShape; }
    bool InGrace() const { return FGraceUntil.has_value(); }
    // A LINKS or LUSERS is in flight.
    std::optional<TAsk> Awaited() const { return FAsked; }
    // The wall clock the times of the lines are given in; a test sets its own. A time of the
    // detector's clock goes over as its distance from the answer that tells it.
    std::function<TWallTime()> Wall = [] { return std::chrono::system_clock::now(); };

    // The two largest units, the smaller left out when it is 0, truncated: "45 s",
    // "3 min 12 s", "1 min", "1 h 2 min", "1 h", "2 d 3 h". 0 s and less are "0 s".
    static AnsiString DurationText(std::chrono::seconds D);
    // The servers of Previous missing from Current, in Previous's order, a duplicate in
    // Previous once for each time: what the nested loop with SameText gives, in linear time.
    static TStringList Missing(const TStringList& Previous, const TStringList& Current);
    // The same, as the places of those servers in Previous.
    static std::vector<std::uint32_t> MissingAt(const TStringList& Previous,
                                                const TStringList& Current);
    // What MissingAt gives, and the places in Current of the names Previous lacks.
    struct TDiff {
        std::vector<std::uint32_t> Missing, Fresh;
    };
    static TDiff Compare(const TStringList& Previous, const TStringList& Current);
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
    // The servers remembered as listed once, to tell one new to the network: two listings of
    // the most a session takes.
    static constexpr std::size_t MaxEverListed = 2 * MaxFound;
    // The longest listing a fall by the count keeps for a later watch to tell it back by.
    static constexpr std::size_t MaxAmong = 10000;
    // No answer to what the watch asked for this many of its intervals, and this long at least:
    // splits in that time may be missed, and the watch says so.
    static constexpr int BlindIntervals = 3;
    static constexpr std::chrono::seconds BlindAfter{15};
    // Answers in a row, over at least UnlistedTime, that a count above the listing must hold
    // before the difference counts as servers never listed.
    static constexpr int UnlistedChecks = 3;
    static constexpr std::chrono::seconds UnlistedTime{60};

private:
    // An answer to what the watch asked (a listing or a count): when it was asked, and when
    // it came. What it shows held at some time between.
    struct TAnswer {
        TClockTime Asked{}, At{};
    };
    // An open split: the last answer that had the server (when asked), the first that lacked it.
    struct TOpen {
        TClockTime LastSeen{}, Found{};
        bool FoundCut = false; // Found is an earlier watch's, kept to the second
    };
    // Servers the count got back that no listing has named yet: the last answer that lacked
    // them (when asked), and the first that had them.
    struct TRise {
        TClockTime LastMissing{}, Over{};
        int Servers = 0;
    };
    // Servers the count lost and no listing has named, of one fall.
    struct TFall {
        TOpen Times;
        int Servers = 0;
        bool Said = false;   // its "Servers lost" was given
        bool Before = false; // on a connection before this one
        bool Asked = false;  // a LINKS went out after it
        bool Listed = false; // the listing that answers it still named every server it lost
        int Answers = 0;     // answers after that listing that still show it
        // That listing, as the end of the split where the listing keeps up with the count.
        std::optional<TRise> Seen;
    };
    using TRises = std::shared_ptr<std::vector<TRise>>;

    bool Bare(const TStringList& Names) const;
    // LINKS cannot keep up (paced, lagging, hidden, refused): LUSERS at every tick between.
    bool Counting() const { return FPace.Paced() || FLagging || FHidden || FGraceCount; }
    TClockTime LinksAnswered(TClockTime Now);
    // An answer came at Now: a time without answers before it is said.
    void Blind(TClockTime Now, std::vector<TWatchLine>& Lines);
    TSplitTimes Times(const TOpen& Split, std::optional<TRise> End, TClockTime Now,
                      TWallTime WallNow) const;
    void EnterHidden(TClockTime Now, std::vector<TWatchLine>& Lines);
    // The splits found at Missing, places in Baseline: each remembered as its line is made,
    // the first ones with the times of the falls of the count that told them first.
    TLineMaker SplitsFound(std::shared_ptr<const TStringList> Baseline,
                           std::vector<std::uint32_t> Missing, TClockTime Now);
    // Names become the baseline, with the tree ListingWork was given.
    void SetBaseline(std::shared_ptr<const TStringList> Names);
    // The splits of Names over: each forgotten as its line is made, the first ones with the
    // times of the count's rises.
    TLineMaker SplitsOver(std::shared_ptr<const TStringList> Names, TClockTime Now,
                          const TRises& Rises);
    // Servers at Fresh, places in Names, that no listing of this detector held: each said
    // when Say, and remembered.
    TLineMaker Linked(std::shared_ptr<const TStringList> Names, std::vector<std::uint32_t> Fresh,
                      bool Say, const TRises& Rises);
    // Every name of Names as listed before, none said.
    void RememberListed(const TStringList& Names);
    // The listing against the count: the lag, the servers never listed.
    void CheckCounts(const TStringList& Names, bool Split, TClockTime Now,
                     std::vector<TWatchLine>& Lines);
    // A fall or a rise of the count by Servers, after what listings told already.
    void CountFell(int Servers, TClockTime Now, std::vector<TWatchLine>& Lines);
    void CountRose(int Servers, TClockTime Now, std::vector<TWatchLine>& Lines);
    // An answer after a listing that named every server a fall lost: the lag is said.
    void StillNamed(std::vector<TWatchLine>& Lines);
    // The listing that servers lost now by the count are among, where that is known.
    std::shared_ptr<const TStringList> AmongNow() const;
    // Up to Servers of the open falls closed as servers back at Now, the oldest first.
    // Returns how many were.
    int FallsBack(int Servers, TClockTime Now, std::vector<TWatchLine>& Lines);
    // At a listing compared: the falls of a connection before that it did not name are back,
    // where the listing keeps up with the count.
    void SettleFalls(TClockTime Now, std::vector<TWatchLine>& Lines);
    void Notices(bool Empty, std::vector<TWatchLine>& Lines);
    void RememberSplit(const AnsiString& Name, const TOpen& Times);
    // The splits left by an earlier watch, against a listing that shows the network.
    void LeftSplits(const TStringList& Names, TClockTime Now, std::vector<TWatchLine>& Lines);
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
    //                                                   set against FCount: none
    //   a fall        open (in FFalls) | said | listed  a count's fall no listing explains:
    //                 | lagging                         open, said at once where Counting(); a
    //                                                   listing asked after it that names all:
    //                                                   said, listed; one answer more: the lag
    //                                                   is said. A listing that names the
    //                                                   servers, or the count back: gone
    //
    // What must agree:
    // - In the grace no listing is compared and no count checked: FPrevious is the old
    //   baseline until the grace ends.
    // - Where links are hidden (FHidden) no name is compared: only counts are said, and a
    //   listing that shows the links again starts the baseline and the count check afresh.
    // - Each server of a fall is one of: named by a listing (the split takes the fall's times),
    //   back by the count ("Servers back", where the fall was said), or still open. What a
    //   listing named first is in FNamedSinceCount, what it saw back in FBackSinceCount: the
    //   next count's fall or rise is no news for those.
    // - FRises holds the count's rises that no listing has placed: the next listing's splits
    //   over and servers linked take their times; what it leaves was no server it lists.
    // - FUnlisted (counted, never listed) is set only from UnlistedChecks listings in a row
    //   over UnlistedTime with the count unchanged; FUnlistedGone of them are out.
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

    // The answers: the last one, when the oldest request not answered yet went (from the
    // welcome where it went before), when the last answer or the welcome came, the watch's
    // interval and the last blind time (from that last answer to the one after it).
    std::optional<TAnswer> FLast;
    std::optional<TClockTime> FUnansweredSince;
    std::optional<TClockTime> FHeardAt;
    std::chrono::milliseconds FInterval = MinInterval;
    std::optional<std::pair<TClockTime, TClockTime>> FBlind;

    enum class TCountCheck { None, Counted, Asked };
    std::optional<int> FCount; // the latest 251 on this connection
    TCountCheck FCountCheck = TCountCheck::None;
    std::vector<TFall> FFalls; // oldest first
    TRises FRises = std::make_shared<std::vector<TRise>>();
    int FNamedSinceCount = 0;   // splits a listing named that no fall of the count told
    int FBackSinceCount = 0;    // servers a listing saw back that no rise of the count told
    std::optional<int> FListed; // the names of the last listing compared
    bool FLagging = false;      // this watch found the listing behind the count
    bool FLagSaid = false;      // and said so on this connection
    struct TUnlistedSeen {
        int Servers = 0, Count = 0, Checks = 0;
        TClockTime Since{};
    };
    std::optional<TUnlistedSeen> FUnlistedSeen; // count above the listing, not yet confirmed
    std::optional<int> FUnlisted;               // servers counted but never listed
    int FUnlistedGone = 0;                      // of those, gone and not back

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

    // The splits not yet over, by name.
    std::unordered_map<AnsiString, TOpen, TNameHash, TNameEqual> FFound;
    // Every server a listing of this detector held, to tell a server new to the network.
    std::unordered_set<AnsiString, TNameHash, TNameEqual> FEverListed;
    std::vector<TLeftSplit> FLeft; // inherited, not yet set against a listing
    // Inherited by the count alone: the names of their listing not listed again since.
    struct TLeftCounted {
        TLeftSplit Split;
        std::unordered_set<AnsiString, TNameHash, TNameEqual> Unseen;
    };
    std::vector<TLeftCounted> FLeftCounted;
    TStringList FNotices; // since the last LINKS
    std::unordered_set<AnsiString> FNoticesShown;
};

} // namespace corvane
