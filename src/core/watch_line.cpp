/*
 * Turns one happening of the watch into a finished line: its kind, its English text and, for a
 * split that ended, its length. Each factory fills the event, the names and the numbers its text
 * needs, then passes the line through Made, which derives Kind and Text from them. The Took...
 * methods change a line that is already made and word it again, since Text is a stored copy.
 * Lengths run from the four times of a split through Durations to seconds and bounds, and
 * LengthText and the Duration... functions put these in words.
 */
#include "watch_line.h"

#include "platform/visible.h"

#include <algorithm>
#include <ctime>

namespace corvane {

// There is no default case, so a compiler that checks enum switches can point at a new event
// nobody sorted. The events that break out are the ident server's failures, the TLS mismatch and
// Report.
TLineKind TWatchLine::KindOf(TEvent What) {
    switch (What) {
    case TEvent::SplitFound:
        return TLineKind::Split;
    case TEvent::SplitOver:
        return TLineKind::Over;
    case TEvent::ServersLost:
    case TEvent::ServersBack:
    case TEvent::ServerLinked:
    case TEvent::StillSplit:
    case TEvent::LinksHidden:
    case TEvent::LinksLag:
    case TEvent::LinksRefused:
    case TEvent::LusersRefused:
    case TEvent::ListingTooLong:
    case TEvent::NetSplit:
    case TEvent::NetSplitOver:
        return TLineKind::Network;
    case TEvent::ConnectionLost:
    case TEvent::Reconnected:
    case TEvent::NoAnswer:
    case TEvent::Blind:
    case TEvent::NickInUse:
    case TEvent::NoFreeNick:
        return TLineKind::Link;
    case TEvent::ServerText:
        return TLineKind::Server;
    case TEvent::Pong:
        return TLineKind::Pong;
    case TEvent::IdentRequest:
    case TEvent::IdentReplied:
        return TLineKind::Ident;
    case TEvent::IdentNoPermission:
    case TEvent::IdentPortInUse:
    case TEvent::IdentNotStarted:
    case TEvent::TlsAnswered:
    case TEvent::Report:
        break;
    }
    // Also what a value without a case gets, so an unsorted event shows as an error rather than
    // being lost.
    return TLineKind::Error;
}

namespace {

const char* WhyText(TLostWhy Why) {
    switch (Why) {
    case TLostWhy::NamesHidden:
        return "names hidden";
    case TLostWhy::NotYetListed:
        return "not yet in the links list";
    case TLostWhy::NotListed:
        break;
    }
    return "not in the links list";
}

// "8 servers", "1 server".
AnsiString BehindText(const TWatchLineMore& E) {
    // An unset Behind reads as "0 servers"; the singular is for exactly 1.
    const std::int64_t n = E.Behind.value_or(0);
    return IntToStr(n) + (n == 1 ? " server" : " servers");
}

// "2026-12-22 10:31:07", local time.
AnsiString LocalTimeText(TWallTime T) {
    const std::time_t t = std::chrono::system_clock::to_time_t(T);
    std::tm tm{};
    char text[32] = "";
    // localtime_r fills the local tm instead of the buffer localtime shares between callers.
    // strftime returns 0 when the text does not fit; the 19 characters of this format and their
    // end fit in 32.
    if (!::localtime_r(&t, &tm) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return "?";
    return text;
}

} // namespace

// Puts a comma before each digit that has a multiple of three digits from itself to the end:
// 1234567 has seven, so commas go before index 1 (six left) and index 4 (three left), giving
// "1,234,567". The sign is taken off first and put back last, so that it does not count as a
// digit.
AnsiString GroupedNumber(std::int64_t N) {
    AnsiString digits = IntToStr(N < 0 ? -N : N), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Without the i > 0 test a number of six digits would start with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return N < 0 ? "-" + out : out;
}

// The one place where events get their words. The server's name comes as an argument so that the
// same wording serves both the stored Text, with the name as it came, and ShownText, with a
// displayable form. Optional numbers that are missing are worded as 0.
AnsiString TWatchLine::TextOf(const TWatchLine& E, const AnsiString& ServerShown) {
    const TWatchLineMore& m = *E.More;
    switch (E.What) {
    case TEvent::SplitFound:
        return "Split found : " + ServerShown;
    case TEvent::SplitOver:
        return "Split over : " + ServerShown + " after " + E.LengthText();
    case TEvent::ServersLost:
        return "Servers lost : " + IntToStr(m.Count.value_or(0)) + " (" + WhyText(m.Lost) + ")";
    case TEvent::ServersBack:
        return "Servers back : " + IntToStr(m.Count.value_or(0));
    case TEvent::ServerLinked:
        return "Server linked : " + ServerShown;
    case TEvent::StillSplit:
        // Without FoundAt the epoch would be shown, so a StillSplit line needs its time set before
        // it is worded; its factory does that.
        return "Still split since " + LocalTimeText(E.Times.FoundAt.value_or(TWallTime{})) + " : " +
               ServerShown;
    case TEvent::LinksHidden:
        return "This network hides its server links: splits cannot be seen by name";
    case TEvent::LinksLag:
        return "This network's links list lags behind its server count: "
               "splits may show minutes late";
    case TEvent::LinksRefused:
        return "The server does not answer LINKS: " + m.Detail;
    case TEvent::LusersRefused:
        return "The server does not answer LUSERS: " + m.Detail;
    case TEvent::ListingTooLong:
        return "Listing too long: " + IntToStr(m.Number) + " servers, ignored";
    case TEvent::ConnectionLost:
        return "Connection lost to " + m.Network;
    case TEvent::Reconnected:
        return "Reconnected to " + m.Network;
    case TEvent::NoAnswer:
        return "No answer from " + m.Network + " for " +
               DurationText(std::chrono::seconds(m.Number));
    case TEvent::Blind:
        return "No answer from " + m.Network + " for " +
               DurationText(std::chrono::seconds(m.Number)) + ": splits in that time may be missed";
    case TEvent::NickInUse:
        return "Nickname in use: " + m.Nick + ", trying " + m.NewNick;
    case TEvent::NoFreeNick:
        return "No free nickname on " + m.Network;
    case TEvent::ServerText:
        return "Server: " + m.Detail;
    case TEvent::IdentRequest:
        return "Identd request from " + m.Detail;
    case TEvent::IdentReplied:
        return "Replied " + m.Detail;
    case TEvent::IdentNoPermission:
        return "Identd needs permission for port " + IntToStr(m.Number) + ": see README";
    case TEvent::IdentPortInUse:
        return "Identd port already in use,";
    case TEvent::IdentNotStarted:
        return "Identd servive not started";
    case TEvent::NetSplit:
        // With three servers behind it and 1234 users the line ends "and 3 servers behind it left
        // <uplink> (about 1,234 users)". While Users is unset the bracket is left out; TookUsers
        // adds it later.
        return "Net split : " + ServerShown + " and " + BehindText(m) + " behind it left " +
               (ServerShown == E.Server ? m.Uplink : VisibleName(m.Uplink)) +
               (m.Users ? " (about " + GroupedNumber(*m.Users) + " users)" : AnsiString());
    case TEvent::NetSplitOver:
        return "Net split over : " + ServerShown + " and " + BehindText(m) + " behind it after " +
               E.LengthText();
    case TEvent::TlsAnswered:
        return "The server answered with TLS: turn on Use TLS";
    case TEvent::Pong:
    case TEvent::Report:
        break;
    }
    // Pong and Report are their Detail and nothing else, as is an event without a case above.
    return m.Detail;
}

// Picks the most honest form the line's data allows. EndBlind comes first because the end was then
// not observed and the upper bound must not be shown. Bounds more than one second apart give a
// range: 65 and 69 become "1 min 5–9 s". With 65 and 66, or without bounds, the single Seconds is
// told, or "0 s" when that is unset too.
AnsiString TWatchLine::LengthText() const {
    const TWatchLine& E = *this;
    const TWatchLineMore& m = *E.More;
    if (E.Times.EndBlind && m.MinSeconds)
        return "at least " + DurationText(std::chrono::seconds(*m.MinSeconds));
    // Whole seconds within one of each other, as the history compares the bounds it keeps.
    if (m.MinSeconds && m.MaxSeconds && *m.MaxSeconds - *m.MinSeconds > 1)
        return DurationRangeText(std::chrono::seconds(*m.MinSeconds),
                                 std::chrono::seconds(*m.MaxSeconds));
    return DurationText(std::chrono::seconds(m.Seconds.value_or(0)));
}

AnsiString TWatchLine::ShownText() const {
    if (IsPrintableAscii(Server) && IsPrintableAscii(More->Uplink))
        return Text;
    // Words the line afresh and leaves Text alone, so whoever reads Text still gets the name as it
    // came.
    return TextOf(*this, VisibleName(Server));
}

// Has to be the last step of a factory: Text is fixed here from the fields as they stand, and a
// field set afterwards would not show in it.
TWatchLine TWatchLine::Made(TWatchLine E) {
    E.Kind = KindOf(E.What);
    E.Text = TextOf(E, E.Server);
    return E;
}

TWatchLine TWatchLine::SplitFound(const AnsiString& Server, const TSplitTimes& Times) {
    TWatchLine e;
    e.What = TEvent::SplitFound;
    e.Server = Server;
    e.Times = Times;
    return Made(std::move(e));
}

namespace {

// Seconds, MinSeconds and MaxSeconds of E from its times, where all four are known. The
// duration is that of the times cut to whole seconds, as the history and the output's time
// stamps keep them; the bounds are cut outwards from the exact times, and from the seconds a
// kept time stands for, so that they hold.
void Durations(TWatchLine& E) {
    using namespace std::chrono;
    const TSplitTimes& t = E.Times;
    // With one time missing the three fields stay unset, and the caller decides what that means:
    // SplitOver falls back to 0, ServersBack leaves them so.
    if (!t.LastSeenAt || !t.FoundAt || !t.LastMissingAt || !t.OverAt)
        return;
    // Cuts to whole seconds and lifts a negative span to 0, so that times out of order give no
    // negative length.
    const auto whole = [](milliseconds D) { return std::max<std::int64_t>(0, D.count() / 1000); };
    // floor rather than a cast: it rounds towards the earlier second on both sides of the epoch.
    const auto second = [](TWallTime T) { return floor<seconds>(T.time_since_epoch()).count(); };
    // A found time cut to its second may have been up to a second later: the lower bound
    // counts from the end of that second. The other cut times lie outwards already.
    const TWallTime foundLatest = *t.FoundAt + (t.FoundCut ? milliseconds(999) : milliseconds(0));
    // Example in seconds: last seen 9.2, found 10.4, last missing 70.1, over 75.3. The split
    // surely lasted from found to last missing, 59.7, cut down to 59.
    const std::int64_t least = whole(duration_cast<milliseconds>(*t.LastMissingAt - foundLatest));
    // It can have lasted from last seen to over at most, 66.1 in the example; the added 999 ms
    // round that up to 67.
    const std::int64_t most =
        whole(duration_cast<milliseconds>(*t.OverAt - *t.LastSeenAt) + milliseconds(999));
    TWatchLineMore& m = E.More.Set();
    // The example gives 75 - 10 = 65, which lies within 59 and 67 and stays. std::clamp is
    // undefined when its low end exceeds its high end, which times out of order could cause; the
    // inner max rules that out.
    m.Seconds = std::clamp<std::int64_t>(second(*t.OverAt) - second(*t.FoundAt), least,
                                         std::max(least, most));
    m.MinSeconds = std::min(*m.Seconds, least);
    // Keeps Seconds within its own bounds even where least came out above most.
    m.MaxSeconds = std::max(*m.Seconds, most);
}

} // namespace

// For a split whose times are known. Seconds is set in any case, to 0 if a time is missing, so a
// reader of the line finds a length there.
TWatchLine TWatchLine::SplitOver(const AnsiString& Server, const TSplitTimes& Times) {
    TWatchLine e;
    e.What = TEvent::SplitOver;
    e.Server = Server;
    e.Times = Times;
    Durations(e);
    if (!e.More->Seconds)
        e.More.Set().Seconds = 0;
    return Made(std::move(e));
}

// Gives this line the length of another one that is over. Times must come along with the seconds,
// because LengthText reads EndBlind from it. What, Server and Kind stay, and Text is worded again.
void TWatchLine::TookLength(const TWatchLine& Over) {
    Times = Over.Times;
    const TWatchLineMore& over = *Over.More;
    TWatchLineMore& m = More.Set();
    m.Seconds = over.Seconds;
    m.MinSeconds = over.MinSeconds;
    m.MaxSeconds = over.MaxSeconds;
    Text = TextOf(*this, Server);
}

// For a user count that comes after the line was made. Of the texts, the one of NetSplit shows it.
void TWatchLine::TookUsers(std::int64_t N) {
    More.Set().Users = N;
    Text = TextOf(*this, Server);
}

// The root is kept twice: as Server, which the text and ShownText read, and as Root among the
// details.
TWatchLine TWatchLine::NetSplit(const AnsiString& Root, std::size_t Behind,
                                const AnsiString& Uplink) {
    TWatchLine e;
    e.What = TEvent::NetSplit;
    e.Server = Root;
    e.More.Set().Root = Root;
    e.More.Set().Uplink = Uplink;
    e.More.Set().Behind = std::int64_t(Behind);
    return Made(std::move(e));
}

// Sets Seconds but no bounds, so LengthText tells one duration and no range. A negative After
// counts as 0.
TWatchLine TWatchLine::NetSplitOver(const AnsiString& Root, std::size_t Behind,
                                    std::chrono::seconds After) {
    TWatchLine e;
    e.What = TEvent::NetSplitOver;
    e.Server = Root;
    e.More.Set().Root = Root;
    e.More.Set().Behind = std::int64_t(Behind);
    e.More.Set().Seconds = std::max<std::int64_t>(0, After.count());
    return Made(std::move(e));
}

// For a split of which just the length is known: Times stays empty and there are no bounds.
TWatchLine TWatchLine::SplitOver(const AnsiString& Server, std::chrono::seconds After) {
    TWatchLine e;
    e.What = TEvent::SplitOver;
    e.Server = Server;
    e.More.Set().Seconds = std::max<std::int64_t>(0, After.count());
    return Made(std::move(e));
}

TWatchLine TWatchLine::ServersLost(int Count, TLostWhy Why, const TSplitTimes& Times) {
    TWatchLine e;
    e.What = TEvent::ServersLost;
    e.More.Set().Count = Count;
    e.More.Set().Lost = Why;
    e.Times = Times;
    // HiddenLost repeats the count for servers whose names the network hides; for the other
    // reasons it stays unset.
    if (Why == TLostWhy::NamesHidden)
        e.More.Set().HiddenLost = Count;
    return Made(std::move(e));
}

// The durations are kept as data; the text tells the count alone.
TWatchLine TWatchLine::ServersBack(int Count, const TSplitTimes& Times) {
    TWatchLine e;
    e.What = TEvent::ServersBack;
    e.More.Set().Count = Count;
    e.Times = Times;
    Durations(e);
    return Made(std::move(e));
}

// Since takes the place of FoundAt, where TextOf looks for it; the other times stay unset, as the
// split is not over.
TWatchLine TWatchLine::StillSplit(const AnsiString& Server, TWallTime Since) {
    TWatchLine e;
    e.What = TEvent::StillSplit;
    e.Server = Server;
    e.Times.FoundAt = Since;
    return Made(std::move(e));
}

TWatchLine TWatchLine::ServerLinked(const AnsiString& Server) {
    TWatchLine e;
    e.What = TEvent::ServerLinked;
    e.Server = Server;
    return Made(std::move(e));
}

namespace {

// This and the next two helpers return a line without Kind and Text, so that a factory can still
// add fields before it calls Made.
TWatchLine Plain(TEvent What) {
    TWatchLine e;
    e.What = What;
    return e;
}

TWatchLine WithDetail(TEvent What, const AnsiString& Detail) {
    TWatchLine e;
    e.What = What;
    e.More.Set().Detail = Detail;
    return e;
}

TWatchLine OfNetwork(TEvent What, const AnsiString& Network) {
    TWatchLine e;
    e.What = What;
    e.More.Set().Network = Network;
    return e;
}

} // namespace

TWatchLine TWatchLine::LinksHidden() {
    return Made(Plain(TEvent::LinksHidden));
}

TWatchLine TWatchLine::LinksLag() {
    return Made(Plain(TEvent::LinksLag));
}

TWatchLine TWatchLine::LinksRefused(const AnsiString& Words) {
    return Made(WithDetail(TEvent::LinksRefused, Words));
}

TWatchLine TWatchLine::LusersRefused(const AnsiString& Words) {
    return Made(WithDetail(TEvent::LusersRefused, Words));
}

// Number means something else for each event: here the names in the listing, for NoAnswer and
// Blind seconds, for IdentNoPermission the port.
TWatchLine TWatchLine::ListingTooLong(std::size_t Names) {
    TWatchLine e = Plain(TEvent::ListingTooLong);
    e.More.Set().Number = std::int64_t(Names);
    return Made(std::move(e));
}

TWatchLine TWatchLine::ConnectionLost(const AnsiString& Network) {
    return Made(OfNetwork(TEvent::ConnectionLost, Network));
}

TWatchLine TWatchLine::Reconnected(const AnsiString& Network) {
    return Made(OfNetwork(TEvent::Reconnected, Network));
}

TWatchLine TWatchLine::NoAnswer(const AnsiString& Network, std::chrono::seconds For) {
    TWatchLine e = OfNetwork(TEvent::NoAnswer, Network);
    e.More.Set().Number = For.count();
    return Made(std::move(e));
}

// The server's name goes into Network, which the text reads; the line's own Server stays unset.
TWatchLine TWatchLine::Blind(const AnsiString& Server, std::chrono::seconds For) {
    TWatchLine e = OfNetwork(TEvent::Blind, Server);
    e.More.Set().Number = For.count();
    return Made(std::move(e));
}

TWatchLine TWatchLine::NickInUse(const AnsiString& Nick, const AnsiString& NewNick) {
    TWatchLine e = Plain(TEvent::NickInUse);
    e.More.Set().Nick = Nick;
    e.More.Set().NewNick = NewNick;
    return Made(std::move(e));
}

TWatchLine TWatchLine::NoFreeNick(const AnsiString& Network) {
    return Made(OfNetwork(TEvent::NoFreeNick, Network));
}

TWatchLine TWatchLine::ServerText(const AnsiString& Words) {
    return Made(WithDetail(TEvent::ServerText, Words));
}

TWatchLine TWatchLine::Pong(const AnsiString& Text) {
    return Made(WithDetail(TEvent::Pong, Text));
}

TWatchLine TWatchLine::IdentRequest(const AnsiString& Address) {
    return Made(WithDetail(TEvent::IdentRequest, Address));
}

TWatchLine TWatchLine::IdentReplied(const AnsiString& Reply) {
    return Made(WithDetail(TEvent::IdentReplied, Reply));
}

TWatchLine TWatchLine::IdentNoPermission(std::uint16_t Port) {
    TWatchLine e = Plain(TEvent::IdentNoPermission);
    e.More.Set().Number = Port;
    return Made(std::move(e));
}

TWatchLine TWatchLine::IdentPortInUse() {
    return Made(Plain(TEvent::IdentPortInUse));
}

TWatchLine TWatchLine::IdentNotStarted() {
    return Made(Plain(TEvent::IdentNotStarted));
}

TWatchLine TWatchLine::TlsAnswered() {
    return Made(Plain(TEvent::TlsAnswered));
}

// A free text, shown as given and sorted under Error by KindOf.
TWatchLine TWatchLine::Report(const AnsiString& Text) {
    return Made(WithDetail(TEvent::Report, Text));
}

// Tells the largest unit that fits and the next smaller one, and drops the rest: 3725 s is "1 h 2
// min", without its 5 s. A second part of zero is left out, so 3605 s is "1 h". Zero and negative
// durations are "0 s".
AnsiString DurationText(std::chrono::seconds D) {
    struct TUnit {
        long long Seconds;
        const char* Name;
    };
    static constexpr TUnit units[] = {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}};
    const long long s = D.count();
    if (s <= 0)
        return "0 s";
    std::size_t i = 0;
    // Ends within the table: s is at least 1 here and the last unit is 1.
    while (s < units[i].Seconds)
        ++i;
    AnsiString text;
    const auto add = [&text](long long n, const char* unit) {
        if (!text.empty())
            text += ' ';
        text += IntToStr(n);
        text += ' ';
        text += unit;
    };
    add(s / units[i].Seconds, units[i].Name);
    if (i + 1 < std::size(units)) {
        // What the first unit left over, in the next unit: 3725 % 3600 = 125, and 125 / 60 = 2.
        const long long next = s % units[i].Seconds / units[i + 1].Seconds;
        if (next != 0)
            add(next, units[i + 1].Name);
    }
    return text;
}

AnsiString DurationRangeText(std::chrono::seconds Min, std::chrono::seconds Max) {
    const AnsiString low = DurationText(Min), high = DurationText(Max);
    // Different seconds can read the same, as 3600 and 3610 both give "1 h"; a range would then
    // say nothing.
    if (low == high)
        return low;
    // "1 min 5 s" and "1 min 9 s": the same but for the last number, whose unit they share.
    const std::size_t lowUnit = low.rfind(' '), highUnit = high.rfind(' ');
    // DurationText gives number and unit in pairs, so the space before the unit is there. A second
    // space exists only with two pairs; "59 s" has none, and its number starts at 0.
    const std::size_t lowNumber = low.rfind(' ', lowUnit - 1),
                      highNumber = high.rfind(' ', highUnit - 1);
    const std::size_t lowStart = lowNumber == AnsiString::npos ? 0 : lowNumber + 1;
    const std::size_t highStart = highNumber == AnsiString::npos ? 0 : highNumber + 1;
    // Both the unit and all that precedes the last number must agree. "1 min 5 s" and "1 min 9 s"
    // shorten to "1 min 5–9 s"; "59 s" and "1 min 7 s" share the unit but not the start, and are
    // written out in full.
    if (low.substr(lowUnit) == high.substr(highUnit) &&
        low.substr(0, lowStart) == high.substr(0, highStart))
        return low.substr(0, lowUnit) + "\u2013" + high.substr(highStart);
    return low + "\u2013" + high;
}

} // namespace corvane
