// The detector on its own, driven by a test clock: the comparison against the nested loop it
// replaces, the pace after refusals, networks that hide or lag their links, splits over.

#include "core/detector.h"
#include "platform/report.h"
#include "support/long_listing.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>
#include <memory>
#include <numeric>
#include <random>
#include <set>

using namespace corvane;
using namespace std::chrono_literals;

// The duration rows below keep std::chrono::seconds in a test table, whose cells are QVariants;
// this declaration lets addColumn and QFETCH carry that type.
Q_DECLARE_METATYPE(std::chrono::seconds)

namespace {

// What the loop of the watch did: for each server of the last listing, a scan of the new one.
TStringList NestedLoop(const TStringList& Previous, const TStringList& Current) {
    // One entry for each absent element of Previous, in its order and spelling: a name listed
    // twice and then gone is entered twice. The detector is held to exactly that list, duplicates
    // and all.
    TStringList missing;
    for (const AnsiString& p : Previous) {
        // The inner loop does not break, but once found is true the || skips SameText. The cost
        // still grows with the product of both lengths, so this reference is run on short listings
        // only.
        bool found = false;
        for (const AnsiString& c : Current)
            found = found || SameText(p, c);
        if (!found)
            missing.push_back(p);
    }
    return missing;
}

// The tables hold Qt strings and the detector takes its own string type. Order, duplicates and
// empty names all pass through, since the rows test them.
TStringList Names(const QStringList& l) {
    TStringList out;
    for (const QString& n : l)
        out.push_back(FromQ(n));
    return out;
}

// An hour past the clock's epoch, so that the start differs from a default-made TClockTime.
const TClockTime kStart = TClockTime{} + 1h;
// 50 times 365 days is 18250 days, which leaves out the twelve leap days from 1972 to 2016: the
// start is 2019-12-20 00:00:00 UTC. Transcripts with a date rest on this; 90 s before the start
// reads 2019-12-19 23:58:30.
const TWallTime kWallStart = TWallTime{} + std::chrono::hours(24 * 365 * 50);

} // namespace

// Most tests here are tables of scripts: a _data slot gives steps and the transcript they must
// yield, and RunRow plays them through Run. The others drive detectors directly, to compare them
// with NestedLoop, with a second detector or with a simulated server. Time is always handed in, so
// half an hour of watching needs no waiting.
class tst_Detector : public QObject {
    Q_OBJECT

private:
    // Runs a script against a fresh detector and returns what it shows and asks, in order:
    //   welcome NAME | reconnect NAME | links [NAME...] | count N | refused | notice TEXT |
    //   linksrefused TEXT | lusersgone TEXT | ask | wait SECONDS | times |
    //   left NAME LASTSEEN FOUND LASTMISSING (a split an earlier watch left open, in seconds
    //   from the start) | leftcount N LASTSEEN FOUND LASTMISSING NAME... (N servers it
    //   counted lost, among the names)
    // "ask" adds "ask links" or "ask lusers" to the transcript; the other steps add the text of
    // each line they give. Each line's kind and server are checked against its text here.
    // After "times", each line with times of a split is followed by them, in seconds from the
    // start: "times LASTSEEN FOUND LASTMISSING OVER", "-" for one not given.
    static QStringList Run(const QStringList& steps) {
        // Each script gets a detector of its own, so no row depends on what an earlier one left
        // behind.
        TDetector d;
        TClockTime now = kStart;
        // The lambda holds now by reference, so the wall clock moves with the script's wait steps
        // and keeps its fixed distance from the detector's own clock. A copy would freeze every
        // wall time at the start.
        d.Wall = [&now] { return kWallStart + (now - kStart); };
        QStringList out;
        bool times = false;
        // A line that breaks a check puts a "wrong ..." entry into the transcript, just before the
        // line itself. The row then fails in its comparison, with the place of the bad line
        // visible, though this code runs in a helper that returns a list.
        const auto show = [&out, &times](const std::vector<TWatchLine>& lines) {
            for (const TWatchLine& l : lines) {
                const QString text = ToQ(l.Text);
                // Network is the kind of whatever has no prefix of its own: "Servers lost",
                // "Server linked", "Still split since" and the notes about a network. "Server: "
                // needs its colon, or "Server linked : " would be taken for a notice of the
                // server.
                TLineKind kind = TLineKind::Network;
                if (text.startsWith("Split found : "))
                    kind = TLineKind::Split;
                else if (text.startsWith("Split over : "))
                    kind = TLineKind::Over;
                else if (text.startsWith("Server: "))
                    kind = TLineKind::Server;
                else if (text.startsWith("No answer from "))
                    kind = TLineKind::Link;
                // A detector must leave SelectLast unset on each line it gives, whatever the kind.
                if (l.Kind != kind || l.SelectLast)
                    out << "wrong kind: " + text;
                // Four sorts of line are about one server and must carry its name in Server; the
                // rest must leave it empty, such as "Servers lost : 1", which has a number and no
                // name.
                const bool linked = text.startsWith("Server linked : ");
                const bool still = text.startsWith("Still split since ");
                const bool named =
                    kind == TLineKind::Split || kind == TLineKind::Over || linked || still;
                // Splits and links are checked whole. An over line goes on with a duration, so its
                // beginning is checked, and a "Still split" line has a date in the middle, so only
                // its end is.
                if (named != !l.Server.empty() ||
                    (kind == TLineKind::Split && l.Text != "Split found : " + l.Server) ||
                    (kind == TLineKind::Over &&
                     !l.Text.starts_with("Split over : " + l.Server + " after ")) ||
                    (linked && l.Text != "Server linked : " + l.Server) ||
                    (still && !l.Text.ends_with(" : " + l.Server)))
                    out << "wrong server: " + text + " / " + ToQ(l.Server);
                // The numbers a tool reads beside the text say what the text says: the
                // duration, its bounds holding it, or the lower bound alone at a blind end.
                const bool back = text.startsWith("Servers back : ") && l.Times.FoundAt;
                // A "Servers back" line is timed only if it knows when the loss was found. A line
                // that is not timed must carry no seconds at all.
                const bool timed = kind == TLineKind::Over || back;
                // Uses the detector's own wording, so this check ties the numbers to the text;
                // whether the wording itself is right is the matter of durationText.
                const auto seconds = [](std::int64_t s) {
                    return TDetector::DurationText(std::chrono::seconds(s));
                };
                // The bounds count only if both are there with the duration, and it lies between
                // them, ends included.
                const bool bounded = l.More->MinSeconds && l.More->MaxSeconds && l.More->Seconds &&
                                     *l.More->MinSeconds <= *l.More->Seconds &&
                                     *l.More->Seconds <= *l.More->MaxSeconds;
                const auto says = [&](const AnsiString& after) {
                    return l.Text.ends_with(" after " + after);
                };
                // The first test must stay first: it makes sure that Seconds is there on an over
                // line before the later ones read it. The text may then give the exact duration,
                // the range of both bounds, as in "after 2–11 s", or, at a blind end, "at least"
                // the lower bound.
                if (timed != l.More->Seconds.has_value() || (back && !bounded) ||
                    (kind == TLineKind::Over && !says(seconds(*l.More->Seconds)) &&
                     !(bounded &&
                       (says(DurationRangeText(std::chrono::seconds(*l.More->MinSeconds),
                                               std::chrono::seconds(*l.More->MaxSeconds))) ||
                        (l.Times.EndBlind && says("at least " + seconds(*l.More->MinSeconds)))))))
                    out << "wrong seconds: " + text;
                // The space or end after the digits makes the capture the whole number: "Servers
                // lost : 2 (names hidden)" captures 2, which Count must equal. Count must be unset
                // on lines that do not match. Being static, the expression is built once for all
                // rows.
                static const QRegularExpression counted("^Servers (lost|back) : (\\d+)( |$)");
                const QRegularExpressionMatch m = counted.match(text);
                if (m.hasMatch() != l.More->Count.has_value() ||
                    (m.hasMatch() && m.captured(2).toLongLong() != *l.More->Count))
                    out << "wrong count: " + text;
                out << text;
                const TSplitTimes& t = l.Times;
                // Once the script has said "times", a line with none of the four times is still
                // followed by nothing, so notes and notices keep one entry each.
                if (times && (t.LastSeenAt || t.FoundAt || t.LastMissingAt || t.OverAt)) {
                    QString line = "times";
                    // The difference is taken in milliseconds and then divided by 1000 as a
                    // double. The default number format drops trailing zeros: 500 ms reads 0.5, 20
                    // s reads 20, and a time before the start reads as a negative number.
                    for (const auto& at : {t.LastSeenAt, t.FoundAt, t.LastMissingAt, t.OverAt})
                        line += " " + (at ? QString::number(double((*at - kWallStart) /
                                                                   std::chrono::milliseconds(1)) /
                                                            1000)
                                          : QString("-"));
                    out << line + (t.EndBlind ? " blind" : "");
                }
            }
        };
        // Steps run strictly in order and share one now, which moves only at a wait. Steps without
        // a wait between them happen at the same instant, which is why some rows expect a duration
        // of 0 s.
        for (const QString& step : steps) {
            // The verb ends at the first space and the rest keeps its spaces, so a notice can be a
            // sentence. A bare "links" has an empty rest, which the split below turns into an
            // empty listing, not into one empty name.
            const QString verb = step.section(' ', 0, 0);
            const QString rest = step.section(' ', 1);
            // Only calls that return lines go through show; a welcome, a refusal or an inherited
            // split changes the detector and adds nothing here. An ask changes it too: two asks at
            // one instant can differ, as the row "lusers every 30 s" has it.
            if (verb == "welcome")
                d.Welcome(FromQ(rest), now);
            else if (verb == "links")
                show(d.Listing(Names(rest.split(' ', Qt::SkipEmptyParts)), now));
            else if (verb == "count")
                show(d.ServerCount(rest.toInt(), now));
            else if (verb == "refused")
                d.Refused(now);
            else if (verb == "linksrefused")
                show(d.LinksRefused(FromQ(rest), now));
            else if (verb == "lusersgone")
                show(d.LusersGivenUp(FromQ(rest)));
            else if (verb == "reconnect") {
                // A reconnect is a welcome followed by Reconnected at the same instant. A plain
                // "welcome" step leaves out the second call, so rows that test the grace for
                // relinking must use "reconnect".
                d.Welcome(FromQ(rest), now);
                d.Reconnected(now);
            } else if (verb == "notice")
                show(d.Notice(FromQ(rest)));
            else if (verb == "ask")
                out << (d.NextAsk(now) == TAsk::Links ? "ask links" : "ask lusers");
            else if (verb == "wait")
                now += std::chrono::milliseconds(qRound64(rest.toDouble() * 1000));
            else if (verb == "times")
                times = true;
            else if (verb == "left") {
                // The words are the name and three whole seconds from the start, negative for
                // times before it: "leaf -100 -90 -50" was last seen at -100, found at -90 and
                // last known missing at -50.
                const QStringList w = rest.split(' ');
                const auto at = [](const QString& t) {
                    return kWallStart + std::chrono::seconds(t.toLongLong());
                };
                d.Inherit({{FromQ(w[0]), at(w[1]), at(w[2]), at(w[3])}});
            } else if (verb == "leftcount") {
                // Here the count comes first and the names last, from the fifth word on: "1 -100
                // -90 -50 hub a b" is one server lost among hub, a and b.
                const QStringList w = rest.split(' ');
                const auto at = [](const QString& t) {
                    return kWallStart + std::chrono::seconds(t.toLongLong());
                };
                // The empty name marks a loss known by count alone; the number lost and the
                // listing it was lost from stand in for it.
                d.Inherit({{{},
                            at(w[1]),
                            at(w[2]),
                            at(w[3]),
                            w[0].toInt(),
                            std::make_shared<const TStringList>(Names(w.mid(4)))}});
            } else
                out << "unknown step: " + step;
        }
        // A misspelt verb has put "unknown step" into the transcript by now, so the row fails
        // instead of quietly testing less.
        return out;
    }

    // The column names must match those RunRow fetches. QtTest runs each slot X once for every row
    // of X_data, so the slots that only call RunRow have their whole content in their tables.
    static void ScriptColumns() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("transcript");
    }

    // QFETCH reads the current row of the running test, so it works in this shared helper.
    // QCOMPARE leaves only the function it stands in, which is harmless here because it is the
    // last statement.
    static void RunRow() {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, transcript);
        const QStringList got = Run(steps);
        // QCOMPARE names the first difference between two lists; the whole transcript is needed to
        // see what led up to it.
        if (got != transcript)
            qWarning("got: %s", qPrintable(got.join(" | ")));
        QCOMPARE(got, transcript);
    }

private slots:
    // The times of "Still split since" in the transcripts.
    void initTestCase() {
        // QtTest calls initTestCase before the tests. tzset makes the C library read the new TZ at
        // once; without both, the dates in the transcripts would depend on the zone of the
        // machine.
        qputenv("TZ", "UTC");
        tzset();
    }

    // Each row is a series of listings, given one after another. No expected result is written
    // down: missing works it out with NestedLoop, and worksRunLate with a second detector.
    void missing_data() {
        QTest::addColumn<QList<QStringList>>("listings");
        // A first listing has nothing before it, so no split may come from it.
        QTest::newRow("one listing") << QList<QStringList>{{"hub", "leaf1"}};
        // The splits are b and c from the second listing, then d from the third. The last brings b
        // and c back and loses nothing.
        QTest::newRow("two missing")
            << QList<QStringList>{{"a", "b", "c", "d"}, {"d", "a"}, {"a"}, {"b", "c", "a"}};
        // Only the third listing loses a server, reported as "leaf.net", the spelling of the
        // listing just before, not as the "Leaf.Net" of the first.
        QTest::newRow("letter case")
            << QList<QStringList>{{"Leaf.Net", "hub"}, {"HUB", "leaf.net"}, {"hUb"}};
        // The first names differ in an accented letter of two bytes, and the last step sets [A]
        // against {a}, which the old IRC case rule takes for equal. What SameText makes of each
        // pair, the detector must make of it too.
        QTest::newRow("only ASCII letters fold")
            << QList<QStringList>{{"\xc3\xa9x", "[a]"}, {"\xc3\x89X", "[A]"}, {"{a}"}};
        // The bytes next to the letters fold to nothing; every letter folds, eight at a time.
        QTest::newRow("neighbours of the letters")
            << QList<QStringList>{{"x@", "x[", "x^", "x_", "x`", "x{", "x~", "x\x7f"},
                                  {"X`", "X{", "X~", "X\x7f", "X@", "X[", "X^", "X_"},
                                  {"abcdefghijklmnopqrstuvwxyz", "leaf.example.net1"},
                                  {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "LEAF.EXAMPLE.NET1"},
                                  {"abcdefghijklmnopqrstuvwxyZ", "leaf.example.net"}};
        // The first pair differs only in its 33rd and last byte, t against X, after four full
        // groups of eight. The second pair differs in case alone, up to its last letter, and must
        // match.
        QTest::newRow("long names, one letter apart")
            << QList<QStringList>{{"a.long.name.of.a.leaf.example.net", "b.long.name.of.a.leaf"},
                                  {"A.LONG.NAME.OF.A.LEAF.EXAMPLE.NEX", "B.long.name.of.a.leaF"}};
        // Going from the first listing to "b" loses a, a and A: three entries, each in its own
        // spelling. The last step loses b twice, while going from one b to two loses nothing.
        QTest::newRow("duplicates")
            << QList<QStringList>{{"a", "b", "a", "A", "b"}, {"b"}, {"b", "b", "c"}, {"c"}};
        // The empty name counts as a server like another: it is found missing when the last
        // listing lacks it. Two empty listings in a row lose nothing.
        QTest::newRow("empty listings")
            << QList<QStringList>{{}, {"a", "b"}, {}, {}, {"a"}, {""}, {"", "a"}, {"a"}};
        // Both a and b are reported twice, since they came back in between; a split that is over
        // must not hide the next one. The last "A" ends the split of "a".
        QTest::newRow("back, and gone again") << QList<QStringList>{
            {"hub", "a", "b"}, {"hub"}, {"hub", "a", "b"}, {"hub"}, {"hub", "A"}};
        // Names must be compared over their whole length: the second listing has leaf1 alone, so
        // leaf and leaf12 are missing, and the third loses leaf1.
        QTest::newRow("names a prefix of others")
            << QList<QStringList>{{"leaf", "leaf1", "leaf12"}, {"leaf1"}, {"leaf12", "leaf"}};
        // Short names of few letters, so that case, duplicates and misses all come up often.
        QRandomGenerator random(1413);
        // The fixed seed gives the same 40 listings in each run. Each has 0 to 11 names of one or
        // two letters, and without case only six names are possible: a, b, aa, ab, ba and bb.
        QList<QStringList> sequence;
        for (int l = 0; l < 40; ++l) {
            QStringList listing;
            const int size = random.bounded(12);
            for (int n = 0; n < size; ++n) {
                QString name;
                // The upper bound of bounded is not included, so c starts at 1 or 2 and no name is
                // empty.
                for (int c = random.bounded(1, 3); c > 0; --c)
                    name += QString(QStringLiteral("aAbB")[random.bounded(4)]);
                listing << name;
            }
            sequence << listing;
        }
        QTest::newRow("seeded random") << sequence;
    }
    // Missing() and the split lines of a detector fed the same listings, against the loop.
    void missing() {
        // The static Missing is compared at each step, the split lines only at the end as one
        // list, so their order across all listings is tested too.
        QFETCH(QList<QStringList>, listings);
        TDetector d;
        TStringList found, expected;
        for (qsizetype i = 0; i < listings.size(); ++i) {
            const TStringList current = Names(listings[i]);
            if (i > 0) {
                // Missing gets copies made afresh from the table, so it is tested apart from what
                // the detector remembers.
                const TStringList reference = NestedLoop(Names(listings[i - 1]), current);
                QCOMPARE(TDetector::Missing(Names(listings[i - 1]), current), reference);
                expected.insert(expected.end(), reference.begin(), reference.end());
            }
            // The listings also end splits and link new servers; those lines are passed over,
            // since the loop knows only of what is missing.
            for (const TWatchLine& l : d.Listing(current, kStart + i * 2s)) {
                if (l.Kind == TLineKind::Split)
                    found.push_back(l.Server);
            }
            // Previous may be null, so it is tested before it is read. It must then be the listing
            // as given, with its order, spelling and duplicates, not a folded or sorted form.
            QVERIFY(d.Previous());
            QCOMPARE(*d.Previous(), current);
        }
        QCOMPARE(found, expected);
    }

    // The lines of works run only once every listing was given are those of listings compared
    // at once: what a work changes, it changes when it runs, in turn with the others.
    void worksRunLate_data() { missing_data(); }
    // The first detector shows its lines at each listing; the second only collects works, and they
    // run when all listings are in. A work that read the detector's state when it was made would
    // compare with the wrong listing or miss a split opened by an earlier one.
    void worksRunLate() {
        QFETCH(QList<QStringList>, listings);
        TDetector atOnce, late;
        QStringList expected, got;
        std::vector<TLineWork> works;
        for (qsizetype i = 0; i < listings.size(); ++i) {
            const TClockTime at = kStart + i * 7s;
            for (const TWatchLine& l : atOnce.Listing(Names(listings[i]), at))
                expected << ToQ(l.Text);
            // The same listing and the same instant go to both detectors, so the durations in the
            // over lines must agree as well.
            works.push_back(late.ListingWork(Names(listings[i]), at));
        }
        // No work has run yet, so not a single split may be open, though some rows have already
        // given listings that lack servers.
        QCOMPARE(late.SplitsOpen(), std::size_t(0));
        // The works run in the order they were made. Each is given up by the move, so it can run
        // only once.
        for (TLineWork& work : works) {
            for (const TWatchLine& l : std::move(work).All())
                got << ToQ(l.Text);
        }
        QCOMPARE(got, expected);
        QCOMPARE(late.SplitsOpen(), atOnce.SplitsOpen());
    }

    // Listings of 100,000 servers, none named by the next: the open splits keep their bound,
    // and the older ones go first, though all of one listing were found at one time.
    void openSplitsBounded() {
        // The three listings are neighbouring stretches of one series of names, so no name is in
        // two of them and each listing loses the whole of the one before.
        const TStringList a = ListingNames(0, kLongListing);
        const TStringList b = ListingNames(kLongListing, kLongListing);
        const TStringList c = ListingNames(2 * kLongListing, kLongListing);
        TDetector d;
        // The first listing opens nothing, the second opens a split for every name of a, the third
        // one for every name of b. That is two listings' worth, and the open ones must be cut to
        // MaxFound.
        d.Listing(a, kStart);
        d.Listing(b, kStart + 2s);
        d.Listing(c, kStart + 4s);
        QCOMPARE(d.SplitsOpen(), TDetector::MaxFound);
        // This listing names everything once, so each split still open ends in it and shows which
        // ones were kept.
        TStringList all = a;
        all.insert(all.end(), b.begin(), b.end());
        all.insert(all.end(), c.begin(), c.end());
        std::size_t over = 0;
        for (const TWatchLine& l : d.Listing(all, kStart + 6s)) {
            if (l.Kind != TLineKind::Over)
                continue;
            ++over;
            // Names are compared as strings, so this range test needs ListingNames to give them in
            // ascending order. A name outside the range would be one of a that should have been
            // dropped.
            if (l.Server < b.front() || l.Server > b.back())
                QFAIL(l.Text.c_str());
        }
        // Together with the range test this says that all of b was kept and none of a: a dropped b
        // would leave the number short, and an a still open would have failed above.
        QCOMPARE(over, b.size());
    }

    void durationText_data() {
        QTest::addColumn<std::chrono::seconds>("duration");
        QTest::addColumn<QString>("text");
        // A duration shows at most two neighbouring units and leaves out a second one that is
        // zero: 192 s is 3 min 12 s, 60 s is 1 min.
        QTest::newRow("none") << 0s << "0 s";
        // A clock set back can give a duration below zero; it reads as none.
        QTest::newRow("negative") << -5s << "0 s";
        QTest::newRow("seconds") << 45s << "45 s";
        QTest::newRow("a minute") << 60s << "1 min";
        QTest::newRow("minutes and seconds") << 192s << "3 min 12 s";
        QTest::newRow("just under an hour") << 3599s << "59 min 59 s";
        QTest::newRow("an hour") << 3600s << "1 h";
        // From an hour on the seconds are cut, not rounded: 3601 s is 1 h 0 min 1 s, and as the
        // minutes are zero only "1 h" is left.
        QTest::newRow("seconds below the minutes left out") << 3601s << "1 h";
        QTest::newRow("hours and minutes") << 3720s << "1 h 2 min";
        QTest::newRow("a day") << 86400s << "1 d";
        // 183599 s is 2 days and 10799 s, one second short of 3 hours. The hours are cut to 2, not
        // rounded up.
        QTest::newRow("days and hours") << 183599s << "2 d 2 h";
        // Days are the largest unit: there are no weeks or years.
        QTest::newRow("a year") << 31536000s << "365 d";
    }
    void durationText() {
        QFETCH(std::chrono::seconds, duration);
        QFETCH(QString, text);
        QCOMPARE(ToQ(TDetector::DurationText(duration)), text);
    }

    void serverCountOf_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count"); // -1: none
        // The text also holds the numbers 5 and 0; only the one between "on" and "servers" counts.
        QTest::newRow("services") << ":There are 5 users and 0 services on 3 servers" << 3;
        QTest::newRow("invisible") << "There are 12 users and 4 invisible on 2 servers" << 2;
        QTest::newRow("one server") << ":There are 1 users and 0 invisible on 1 server" << 1;
        QTest::newRow("capitals") << ":THERE ARE 9 USERS ON 7 SERVERS" << 7;
        // With nothing before it, "on" still starts a word; the next row has the colon of an IRC
        // parameter in front instead.
        QTest::newRow("at the start") << "on 4 servers" << 4;
        QTest::newRow("after the colon") << ":on 4 servers" << 4;
        QTest::newRow("double spaces") << ":There are 2 users on  3  servers" << 3;
        // The first "on" is followed by a number but not by servers, so the search must go on to
        // the next one.
        QTest::newRow("the second on") << ":5 users on 2 nets on 6 servers" << 6;
        // The largest value of a 32-bit int. The next row is one above it and must give none, not
        // a wrapped negative number.
        QTest::newRow("largest count") << "on 2147483647 servers" << 2147483647;
        QTest::newRow("too large") << "on 2147483648 servers" << -1;
        // Cut to 32 bits, 10000000003 would be 1410065411, which looks like a real count. The
        // number must be refused, not wrapped.
        QTest::newRow("eleven digits") << "on 10000000003 servers" << -1;
        QTest::newRow("no number") << ":There are 5 users on servers" << -1;
        QTest::newRow("other words") << ":There are 5 users on the network" << -1;
        // The letters "on 3 servers" are all there, but "on" ends another word.
        QTest::newRow("on inside a word") << ":5 users upon 3 servers" << -1;
        QTest::newRow("not servers") << ":5 users on 3 serpents" << -1;
        QTest::newRow("ends at the number") << ":5 users on 3" << -1;
        // A sign is no part of a count, so the digits after it must not be taken alone.
        QTest::newRow("sign") << ":5 users on -3 servers" << -1;
        QTest::newRow("empty") << "" << -1;
    }
    void serverCountOf() {
        QFETCH(QString, text);
        QFETCH(int, count);
        const std::optional<int> got = TDetector::ServerCountOf(FromQ(text));
        // The second comparison is needed because value_or makes a returned -1 look the same as
        // none.
        QCOMPARE(got.value_or(-1), count);
        QCOMPARE(got.has_value(), count >= 0);
    }

    // A server that answers LINKS at most once a pace, to anyone, as hybrid does: a refusal
    // does not move its clock. Watchers tick as their detectors say; a user of the server who
    // is no watcher asks at random. After the first five minutes: the longest gap between a
    // watcher's listings, its mean, and the refusals in any ten LINKS of the first watcher.
    void learnedPace_data() {
        // Pace is the least number of seconds between two answers of the server, 0 for no limit.
        // The last three columns are the limits each watcher, or the first one, must stay within.
        QTest::addColumn<int>("pace");
        QTest::addColumn<int>("watchers");
        QTest::addColumn<bool>("user"); // another user asks LINKS every 5 to 15 s
        QTest::addColumn<int>("longestGap");
        QTest::addColumn<double>("meanGap");
        QTest::addColumn<int>("refusalsInTen");
        // Unpaced: a LUSERS takes a tick every 30 s.
        QTest::newRow("no pace") << 0 << 1 << false << 5 << 2.5 << 0;
        // Just past the pace: its fifth of jitter and a tick at most.
        QTest::newRow("fixed 10 s") << 10 << 1 << false << 14 << 12.5 << 1;
        // 30 s and a fifth of jitter is 36 s, and a tick of 2 s makes 38 s, inside the 40 s
        // allowed. On average the gap may not pass 36 s.
        QTest::newRow("fixed 30 s") << 30 << 1 << false << 40 << 36.0 << 1;
        // Turns taken by others are asked again at every tick, and a turn won so is followed
        // by a longer wait: neither watcher starves (one went 150 s without before).
        QTest::newRow("two watchers share 10 s") << 10 << 2 << false << 100 << 55.0 << 10;
        // A user who alone takes nearly every turn of the server: the watch still gets some.
        QTest::newRow("a user shares 10 s") << 10 << 1 << true << 120 << 90.0 << 10;
    }
    void learnedPace() {
        QFETCH(int, pace);
        QFETCH(int, watchers);
        QFETCH(bool, user);
        QFETCH(int, longestGap);
        QFETCH(double, meanGap);
        QFETCH(int, refusalsInTen);
        using namespace std::chrono;
        std::vector<std::unique_ptr<TDetector>> d;
        // next holds the time of each watcher's coming tick and lastListing its last answered
        // LINKS; both are indexed like d.
        std::vector<TClockTime> next, lastListing;
        std::vector<QList<double>> gaps(watchers);
        QList<bool> refusals; // the first watcher's LINKS after the first two minutes
        for (int w = 0; w < watchers; ++w) {
            d.push_back(std::make_unique<TDetector>());
            // Each watcher has its own seed, so two of them do not tick in step, and the seeds are
            // fixed, so a run can be repeated.
            d[w]->Seed(17 + w);
            d[w]->Welcome("hub", kStart);
            // The first LINKS is not chosen by NextAsk, so the detector has to be told that it was
            // sent.
            d[w]->Sent(TAsk::Links, kStart);
            next.push_back(kStart);
            lastListing.push_back(kStart);
        }
        // The other user's times come from a generator of their own and take no numbers from the
        // watchers' jitter.
        std::mt19937 random(99);
        std::optional<TClockTime> lastUsed;
        TClockTime userAt = kStart + 7s;
        // The server's side of LINKS, shared by the watchers and the user. Only an answer sets
        // lastUsed: with a pace of 10 s, an answer at 0 and a refusal at 9, the next answer can
        // come at 10.
        const auto serve = [&](TClockTime at) {
            if (lastUsed && at - *lastUsed < seconds(pace))
                return false;
            lastUsed = at;
            return true;
        };
        const TStringList names{"hub", "leaf"};
        const TClockTime end = kStart + 30min;
        // The first LINKS of each watcher goes at the start, as the watch sends it.
        std::vector<bool> first(watchers, true);
        // The watcher with the earliest tick goes next, so time never runs backwards and turns at
        // the server are given out in true order. Of equal ticks the watcher with the lower index
        // goes first.
        for (;;) {
            const auto w = std::size_t(std::min_element(next.begin(), next.end()) - next.begin());
            TClockTime now = next[w];
            // All the user's requests due by now are served before the watcher's, so they can take
            // its turn. Served later, they would reach the server with a time already past.
            while (user && userAt <= now) {
                serve(userAt);
                userAt += milliseconds(std::uniform_int_distribution<int>(5000, 15000)(random));
            }
            if (now >= end)
                break;
            // Later asks are the detector's own choice, so the test also covers how it mixes
            // LUSERS into its waits.
            const TAsk ask = first[w] ? TAsk::Links : d[w]->NextAsk(now);
            first[w] = false;
            if (ask == TAsk::Links) {
                const bool answered = serve(now);
                // The gap is taken before lastListing moves on. Only listings from the fifth
                // minute on are measured, when the detector has had time to learn the pace, but
                // lastListing is kept from the start.
                if (answered) {
                    d[w]->Listing(names, now);
                    if (now >= kStart + 5min)
                        gaps[w] << duration<double>(now - lastListing[w]).count();
                    lastListing[w] = now;
                } else {
                    d[w]->Refused(now);
                }
                if (w == 0 && now >= kStart + 5min)
                    refusals << !answered;
            } else {
                // LUSERS is answered at any time, outside the pace. The 2 equals the names in each
                // listing, so the count and the listings agree and only the pace is at work.
                d[w]->ServerCount(2, now);
            }
            const milliseconds wait = d[w]->Wait(now);
            // A wait of zero would put the same watcher at the same instant again, and the loop
            // might never reach its end. The upper limit is the longest interval and a fifth of
            // jitter.
            QVERIFY(wait > 0ms && wait <= TDetector::MaxInterval + TDetector::MaxInterval / 5);
            next[w] = now + wait;
        }
        for (int w = 0; w < watchers; ++w) {
            // Guards the checks after it: max_element on an empty list has nothing to point to,
            // and a watcher that starved would have few gaps to measure.
            QVERIFY(gaps[w].size() > 10);
            const double longest = *std::max_element(gaps[w].begin(), gaps[w].end());
            const double mean =
                std::accumulate(gaps[w].begin(), gaps[w].end(), 0.0) / gaps[w].size();
            QVERIFY2(longest <= longestGap,
                     qPrintable(QString("watcher %1: longest %2 s").arg(w).arg(longest)));
            QVERIFY2(mean <= meanGap,
                     qPrintable(QString("watcher %1: mean %2 s").arg(w).arg(mean)));
        }
        // The windows of ten overlap, so with a limit of 1 any two refusals fewer than ten LINKS
        // apart fail. The shared rows allow ten of ten; there only the gaps decide.
        for (qsizetype i = 0; i + 10 <= refusals.size(); i += 1)
            QVERIFY2(refusals.mid(i, 10).count(true) <= refusalsInTen,
                     qPrintable(QString("at %1: %2").arg(i).arg(refusals.mid(i, 10).count(true))));
    }

    // Every wait the watch makes is its base and up to a fifth more, and not always the same.
    void jitter_data() {
        QTest::addColumn<int>("base");
        QTest::newRow("the tick") << 2000;
        QTest::newRow("a pace") << 10000;
        QTest::newRow("the longest back-off") << 300000;
        // A fifth of 4 ms is 0 in whole numbers, so the wait is 4 ms each time. A base of 0
        // likewise stays 0.
        QTest::newRow("too short to jitter") << 4;
        QTest::newRow("none") << 0;
    }
    void jitter() {
        QFETCH(int, base);
        TDetector d;
        d.Seed(5);
        // A set, so its size tells whether the waits vary and its ends are the shortest and the
        // longest seen.
        std::set<long long> seen;
        for (int i = 0; i < 1000; ++i) {
            // Both ends are allowed: a base of 2000 gives 2000 to 2400 ms. No wait may be shorter
            // than its base, or a learned pace would be undercut.
            const long long w = d.Jitter(std::chrono::milliseconds(base)).count();
            QVERIFY2(w >= base && w <= base + base / 5, qPrintable(QString::number(w)));
            seen.insert(w);
        }
        // Waits must vary exactly when a fifth of the base is at least 1 ms; below that they must
        // all be the same.
        QCOMPARE(seen.size() > 1, base / 5 > 0);
        if (base >= 2000) {
            // The draws must reach near both ends of the range: for 2000 ms, one below 2040 and
            // one above 2360. A jitter that used only part of its range would pass the bounds
            // above but fail here.
            QVERIFY(*seen.begin() < base + base / 50);
            QVERIFY(*seen.rbegin() > base + base / 5 - base / 50);
        }
    }

    void hiddenLinks_data() {
        ScriptColumns();
        const QString hides = "This network hides its server links: splits cannot be seen by name";
        // Two listings that show nothing: a count asked after them decides, never an older one.
        QTest::newRow("empty listing twice")
            << QStringList{"welcome hub", "count 3", "links", "ask",   "links",
                           "ask",         "count 3", "ask",   "links", "ask"}
            << QStringList{"ask links", "ask lusers", "ask links", hides, "ask lusers"};
        // A listing of the connected server alone shows as little as an empty one, and its name is
        // matched without regard to case. The first count is older than both bare listings, so a
        // new one is asked, and the bare listing after it brings the note.
        QTest::newRow("connected server only")
            << QStringList{"welcome hub.net",
                           "count 2",
                           "links HUB.net",
                           "links hub.net",
                           "ask",
                           "count 2",
                           "ask",
                           "links hub.net",
                           "ask"}
            << QStringList{"ask lusers", "ask links", hides, "ask lusers"};
        // The full listing in between starts the run of bare ones afresh: the ask after the next
        // "links hub" is still LINKS, and only after a second one in a row is it LUSERS.
        QTest::newRow("one listing is not enough")
            << QStringList{"welcome hub", "count 3",   "links hub", "ask", "links hub a",
                           "links hub",   "ask",       "links hub", "ask", "count 3",
                           "ask",         "links hub", "ask"}
            << QStringList{"ask links", "Split found : a", "ask links", "ask lusers", "ask links",
                           hides,       "ask lusers"};
        // A leaf whose hub restarts lists itself alone: the count now says 1, no hidden links.
        QTest::newRow("a leaf watching its hub restart")
            << QStringList{"welcome leaf1",
                           "count 3",
                           "links leaf1 hub leaf2",
                           "wait 2",
                           "links leaf1",
                           "wait 2",
                           "links leaf1",
                           "ask",
                           "count 1",
                           "wait 2",
                           "ask",
                           "wait 5",
                           "links leaf1 hub leaf2",
                           "ask"}
            << QStringList{"Split found : hub",
                           "Split found : leaf2",
                           "ask lusers",
                           "ask links",
                           "Split over : hub after 2–11 s",
                           "Split over : leaf2 after 2–11 s",
                           "ask links"};
        // The first notice is shown once the empty listing makes it the likely reason, the second
        // at once, as the listing is already empty. The same notice again is not repeated.
        QTest::newRow("a notice while LINKS is awaited, and right after an empty listing")
            << QStringList{"welcome hub",
                           "ask",
                           "notice LINKS is disabled",
                           "links",
                           "notice Try /MAP",
                           "ask",
                           "notice LINKS is disabled",
                           "links",
                           "ask",
                           "count 3",
                           "ask",
                           "links"}
            << QStringList{"ask links",
                           "Server: LINKS is disabled",
                           "Server: Try /MAP",
                           "ask links",
                           "ask lusers",
                           "ask links",
                           hides};
        // The last ask was LUSERS, so neither the notice before its count nor the one after it is
        // taken for an answer to LINKS.
        QTest::newRow("a notice with LUSERS stays out")
            << QStringList{"welcome hub", "ask",
                           "links hub a", "wait 30",
                           "ask",         "notice Highest connection count: 5",
                           "count 2",     "notice Late words"}
            << QStringList{"ask links", "ask lusers"};
        // The full listing drops the waiting notice: the empty listing after it gives the two
        // splits but not "Server: Welcome".
        QTest::newRow("a notice before a full listing is forgotten")
            << QStringList{"welcome hub", "ask", "notice Welcome", "links hub a", "links"}
            << QStringList{"ask links", "Split found : hub", "Split found : a"};
        // With names hidden, each count is compared with the one before: 4 to 3 loses 1, 3 to 1
        // loses 2, 1 to 1 says nothing, 1 to 5 brings 4 back, and 5 to 4 loses 1.
        QTest::newRow("counts falling and rising")
            << QStringList{"welcome hub", "count 4", "links",   "links",   "ask",     "count 4",
                           "links",       "count 3", "count 1", "count 1", "count 5", "count 4"}
            << QStringList{"ask lusers",
                           hides,
                           "Servers lost : 1 (names hidden)",
                           "Servers lost : 2 (names hidden)",
                           "Servers back : 4",
                           "Servers lost : 1 (names hidden)"};
        // While links are hidden LINKS is tried again after 300 s: at 299 s the ask is still
        // LUSERS. A listing with names ends the hidden state. Server b is seen at 300, missing at
        // 302 and back at 332 s, so it was away from 0 to 32 s.
        QTest::newRow("links come back")
            << QStringList{"welcome hub", "links",       "links",         "ask",
                           "count 3",     "links",       "wait 299",      "ask",
                           "wait 1",      "ask",         "links hub a b", "wait 2",
                           "ask",         "links hub a", "wait 30",       "links hub a b"}
            << QStringList{"ask lusers",
                           hides,
                           "ask lusers",
                           "ask links",
                           "ask links",
                           "Split found : b",
                           "Split over : b after 0–32 s"};
        // Links are hidden, shown and hidden again on one connection. The last ask being LUSERS
        // shows that the state was entered again, though the note is not repeated.
        QTest::newRow("hidden again: no second note")
            << QStringList{"welcome hub", "links",    "links",   "ask",           "count 3",
                           "links",       "wait 300", "ask",     "links hub a b", "links",
                           "links",       "ask",      "count 3", "links",         "ask"}
            << QStringList{"ask lusers",      hides,
                           "ask links",       "Split found : hub",
                           "Split found : a", "Split found : b",
                           "ask lusers",      "ask lusers"};
        // Bare listings of a network whose count is 1 hide nothing: there is no note, and the next
        // ask is LINKS again.
        QTest::newRow("a network of one server")
            << QStringList{"welcome hub", "count 1", "links hub", "links hub",
                           "links",       "ask",     "count 1",   "ask"}
            << QStringList{"Split found : hub", "ask lusers", "ask links"};
        // The LUSERS asked to decide is refused, so the bare listing after it settles nothing and
        // LINKS goes on. Once a count of 2 is known, the next bare listing brings the note.
        QTest::newRow("unknown count, refused")
            << QStringList{"welcome hub", "links", "links", "ask",     "refused", "wait 5",
                           "ask",         "links", "ask",   "count 2", "links"}
            << QStringList{"ask lusers", "ask links", "ask links", hides};
        // Without a welcome the connected server's name is unknown, so "hub" alone is a listing
        // like any other, and its loss is a split.
        QTest::newRow("no welcome: only an empty listing is bare")
            << QStringList{"count 3", "links hub", "links hub", "ask",  "links",
                           "links",   "ask",       "count 3",   "links"}
            << QStringList{"ask links", "Split found : hub", "ask lusers", hides};
        // LINKS refused for good: said once, then counts, LINKS again every five minutes.
        const QString noLinks = "The server does not answer LINKS: ";
        // After the refusal the loss is told by count alone, 3 to 2. LINKS is tried again at 300
        // s; its second refusal brings no second note, and the count goes on from 2 to 3.
        QTest::newRow("421 on LINKS")
            << QStringList{"welcome hub",
                           "links hub a b",
                           "count 3",
                           "wait 2",
                           "ask",
                           "linksrefused Unknown command",
                           "ask",
                           "count 2",
                           "wait 300",
                           "ask",
                           "linksrefused Unknown command",
                           "ask",
                           "count 3"}
            << QStringList{"ask links",       noLinks + "Unknown command",
                           "ask lusers",      "Servers lost : 1 (names hidden)",
                           "ask links",       "ask lusers",
                           "Servers back : 1"};
        // No listing ever came here, so the fall from 3 to 1 is measured between counts alone.
        QTest::newRow("481 on LINKS")
            << QStringList{"welcome hub",
                           "count 3",
                           "ask",
                           "linksrefused Permission Denied- You're not an IRC operator",
                           "ask",
                           "count 3",
                           "ask",
                           "count 1"}
            << QStringList{"ask links", noLinks + "Permission Denied- You're not an IRC operator",
                           "ask lusers", "ask lusers", "Servers lost : 2 (names hidden)"};
        // Two bare listings would call for a count in other rows; with LUSERS given up the ask
        // stays LINKS. A second giving up is not told again.
        QTest::newRow("LUSERS given up: LINKS alone")
            << QStringList{"welcome hub", "ask", "links hub a",
                           "wait 30",     "ask", "lusersgone no reply in 5 s",
                           "wait 5",      "ask", "links hub",
                           "links hub",   "ask", "lusersgone again"}
            << QStringList{"ask links",
                           "ask lusers",
                           "The server does not answer LUSERS: no reply in 5 s",
                           "ask links",
                           "Split found : a",
                           "ask links"};
    }
    void hiddenLinks() { RunRow(); }

    void lag_data() {
        ScriptColumns();
        const QString lags =
            "This network's links list lags behind its server count: splits may show minutes late";
        const QString lost = "Servers lost : 1 (not yet in the links list)";
        // The listing after the first count of 2 may just be late. Only when a second count says 2
        // while the listing still has b are the loss and the lag told. The name comes with the
        // listing that drops b, with no second loss line.
        QTest::newRow("the listing keeps a server the count dropped")
            << QStringList{"welcome hub",   "links hub a b", "count 3",       "ask",
                           "links hub a b", "count 2",       "ask",           "links hub a b",
                           "count 2",       "ask",           "links hub a b", "ask",
                           "links hub a"}
            << QStringList{"ask links",  "ask links",      lost, lags, "ask lusers",
                           "ask lusers", "Split found : b"};
        // The count of 2 confirms the first fall, which gives the loss and the note, and is itself
        // a second fall. So all three lines come at that one step.
        QTest::newRow("two drops, one at a time")
            << QStringList{"links hub a b c", "count 4", "ask", "links hub a b c", "count 3", "ask",
                           "links hub a b c", "count 2", "ask", "links hub a b c"}
            << QStringList{"ask links", "ask links", lost, lags, lost, "ask lusers"};
        // Lagging, the watch counts at every tick: the next fall is said at once.
        QTest::newRow("a second lag: no second note")
            << QStringList{"links hub a b", "count 3", "ask", "links hub a b", "count 2", "ask",
                           "links hub a b", "count 2", "ask", "links hub a",   "count 1", "ask",
                           "links hub a",   "count 1"}
            << QStringList{"ask links",  "ask links",       lost, lags,
                           "ask lusers", "Split found : b", lost, "ask lusers"};
        // The listing drops b as soon as the count does, so b is told by name and nothing is said
        // of lag. The whole script takes place at one instant, hence 0 s.
        QTest::newRow("a true listing")
            << QStringList{"links hub a b", "count 3", "ask", "links hub a b", "count 2", "ask",
                           "links hub a",   "count 3", "ask", "links hub a b"}
            << QStringList{"ask links", "ask links", "Split found : b", "ask links",
                           "Split over : b after 0 s"};
        // One listing behind the count is not called a lag: the next one names b, and no count
        // line comes before it.
        QTest::newRow("a split the count sees first")
            << QStringList{"links hub a b", "count 3",       "ask", "links hub a b", "ask",
                           "count 2",       "links hub a b", "ask", "links hub a"}
            << QStringList{"ask links", "ask links", "ask links", "Split found : b"};
        // A negative excess is no services' excess: the next true listing is no lag.
        QTest::newRow("a split between the count and the listing")
            << QStringList{"links hub a b", "count 3", "ask", "links hub a b", "count 3", "ask",
                           "links hub a",   "count 2", "ask", "links hub a"}
            << QStringList{"ask links", "ask links", "Split found : b", "ask links"};
        // Reconnected to a hub that is still linking: its welcome's count is low for a while.
        QTest::newRow("a hub just back")
            << QStringList{"welcome hub", "links hub a b", "count 3",
                           "ask",         "links hub a b", "welcome hub",
                           "count 1",     "ask",           "links hub a b"}
            << QStringList{"ask links", "ask links"};
        // The note once for each connection, since another server may serve another list.
        QTest::newRow("the note on each connection")
            << QStringList{"links hub a b c",
                           "count 4",
                           "ask",
                           "links hub a b c",
                           "count 3",
                           "ask",
                           "links hub a b c",
                           "count 3",
                           "welcome hub",
                           "count 3",
                           "count 2",
                           "wait 3",
                           "ask",
                           "links hub a b c",
                           "count 2"}
            << QStringList{"ask links", "ask links", lost, lags, lost, "ask links", lags};
        // The listing has one name more than the count throughout, 4 to 3 and then 3 to 2. That
        // steady excess must not be read as a lost server.
        QTest::newRow("services always listed")
            << QStringList{"links hub a b services", "count 3", "ask",
                           "links hub a b services", "count 2", "ask",
                           "links hub a services"}
            << QStringList{"ask links", "ask links", "Split found : b"};
        // Here the excess grows from 1 to 2 and is still 2 at the next count, so one server is
        // gone that the listing keeps: this is a lag, in spite of the services.
        QTest::newRow("services and lag") << QStringList{"links hub a b services", "count 3", "ask",
                                                         "links hub a b services", "count 2", "ask",
                                                         "links hub a b services", "count 2"}
                                          << QStringList{"ask links", "ask links", lost, lags};
        // "a" and "A" are one server, so the last listing has two and agrees with the count of 2.
        // Counted as three it would look like a lag.
        QTest::newRow("duplicates are one server")
            << QStringList{"links hub a b", "count 3", "ask",          "links hub a b",
                           "count 2",       "ask",     "links hub a A"}
            << QStringList{"ask links", "ask links", "Split found : b"};
        // By the clock: LINKS at 0 and 29 s, LUSERS at 30, LINKS again at the same instant, and
        // LUSERS next at 60. The first LUSERS is due 30 s from the start, not at once.
        QTest::newRow("lusers every 30 s, never twice in a row")
            << QStringList{"links hub a", "ask", "wait 29", "ask", "wait 1",
                           "ask",         "ask", "wait 30", "ask", "ask"}
            << QStringList{"ask links", "ask links",  "ask lusers",
                           "ask links", "ask lusers", "ask links"};
        // Paced: a count at every tick until the LINKS is due; a fall is said at once and the
        // name follows with the listing, with no second count line.
        QTest::newRow("paced: counts between the LINKS")
            << QStringList{"welcome hub", "links hub a b", "count 3", "wait 2",
                           "ask",         "refused",       "wait 1",  "ask",
                           "count 2",     "wait 5",        "ask",     "links hub a"}
            << QStringList{"ask links", "ask lusers", lost, "ask links", "Split found : b"};
    }
    void lag() { RunRow(); }

    // After a reconnect the network may still be linking back: the old baseline waits.
    void relinkGrace_data() {
        ScriptColumns();
        // The shared beginning: a baseline of four servers, seen 2 s before the connection is made
        // anew. Row times below count from that reconnect.
        const QStringList before{"welcome hub", "links hub leaf1 leaf2 leaf3", "wait 2",
                                 "reconnect hub"};
        // The two short listings say nothing of the leaves not yet back. At 30 s all are listed,
        // in another order, which ends the grace early, so leaf3 is told missing at once 2 s
        // later.
        QTest::newRow("listings grow back over 30 s")
            << before + QStringList{"links hub",
                                    "wait 10",
                                    "links hub leaf1",
                                    "wait 20",
                                    "links hub leaf1 leaf3 leaf2",
                                    "wait 2",
                                    "links hub leaf1 leaf2"}
            << QStringList{"Split found : leaf3"};
        // The grace lasts 60 s: at 59 s leaf3 is still passed over, at 60 it is found. It is last
        // missing at 62 and back at 72, so at least 2 s; the upper bound of 13 s reaches back to
        // the listing at 59.
        QTest::newRow("a leaf away past the grace")
            << before +
                   QStringList{
                       "links hub leaf1",       "wait 30", "links hub leaf1 leaf2",      "wait 29",
                       "links hub leaf1 leaf2", "wait 1",  "links hub leaf1 leaf2",      "wait 2",
                       "links hub leaf1 leaf2", "wait 10", "links hub leaf1 leaf2 leaf3"}
            << QStringList{"Split found : leaf3", "Split over : leaf3 after 2–13 s"};
        // leaf2 is listed throughout. leaf1 came back and went again, while leaf3 was not listed
        // since the reconnect; by 60 s both have been told, each once.
        QTest::newRow("a leaf split inside the grace")
            << before + QStringList{"links hub leaf1 leaf2", "wait 20", "links hub leaf2",
                                    "wait 40", "links hub leaf2"}
            << QStringList{"Split found : leaf1", "Split found : leaf3"};
        // b was seen at 0 and found missing at 2 s; the lone hub just after the reconnect, also at
        // 2, keeps it missing. It is back at 7, so 0 to 7 s. That listing is whole, so the grace
        // is over and the loss of a counts at once.
        QTest::newRow("a split from before the loss ends in the grace")
            << QStringList{"welcome hub",   "links hub a b", "wait 2", "links hub a",
                           "reconnect hub", "links hub",     "wait 5", "links hub a b",
                           "wait 2",        "links hub b"}
            << QStringList{"Split found : b", "Split over : b after 0–7 s", "Split found : a"};
        // Neither the count of 1 nor the listing with the hub alone is told as a loss, and the
        // return to 3 is no "Servers back" either.
        QTest::newRow("a count low while relinking is no loss")
            << QStringList{"welcome hub",   "links hub a b", "count 3", "ask",
                           "links hub a b", "reconnect hub", "count 1", "links hub",
                           "wait 3",        "count 3",       "ask",     "links hub a b"}
            << QStringList{"ask links", "ask links"};
        // Links hidden before the loss: the count says when the network is whole.
        QTest::newRow("hidden links: the count back ends the grace")
            << QStringList{"welcome hub", "links",         "links",   "ask",    "count 4",
                           "links",       "reconnect hub", "count 1", "wait 5", "count 4",
                           "links",       "links",         "ask",     "count 3"}
            << QStringList{"ask lusers",
                           "This network hides its server links: splits cannot be seen by name",
                           "ask lusers", "Servers lost : 1 (names hidden)"};
        // After 60 s the count of 3 is compared with the 4 known before the loss of the
        // connection, not with the 1 heard during the grace. So one server is lost, not two come
        // back.
        QTest::newRow("hidden links: a count still low when the grace ends")
            << QStringList{"welcome hub", "links",         "links",   "ask",     "count 4",
                           "links",       "reconnect hub", "count 1", "wait 60", "count 3"}
            << QStringList{"ask lusers",
                           "This network hides its server links: splits cannot be seen by name",
                           "Servers lost : 1 (names hidden)"};
        // A fall the count told on the connection before is named by the first listing
        // compared, or it is back.
        const QStringList fell{"welcome hub", "links hub a b", "count 3", "wait 2", "ask",
                               "refused",     "wait 1",        "ask",     "count 2"};
        // The lines the shared steps of fell give; each row adds only what follows its reconnect.
        const QStringList told{"ask links", "ask lusers",
                               "Servers lost : 1 (not yet in the links list)"};
        // The whole listing has no name to tell for the loss, so the earlier "lost" is answered by
        // a count line.
        QTest::newRow("a fall before the loss, back")
            << fell + QStringList{"reconnect hub", "links hub a b"}
            << told + QStringList{"Servers back : 1"};
        // The first listing falls in the grace and is not compared. The one at 61 s is, and it
        // names b without a second count line.
        QTest::newRow("a fall before the loss, named")
            << fell + QStringList{"reconnect hub", "links hub a", "wait 61", "links hub a"}
            << told + QStringList{"Split found : b"};
        // A server in no listing before is new, in the grace too.
        QTest::newRow("a server new in the grace")
            << before +
                   QStringList{"links hub leaf4", "wait 10", "links hub leaf1 leaf2 leaf3 leaf4"}
            << QStringList{"Server linked : leaf4"};
        // With no listing from before there is nothing to wait for, so the loss of a is told at
        // once.
        QTest::newRow("no baseline: no grace")
            << QStringList{"reconnect hub", "links hub a", "links hub"}
            << QStringList{"Split found : a"};
    }
    void relinkGrace() { RunRow(); }

    // Servers the count holds and the listing never names (services hidden from LINKS).
    void unlisted_data() {
        ScriptColumns();
        // Only a count above the listing that holds, answers in a row over a minute, is
        // servers never listed.
        const QStringList steady{"welcome hub", "count 4", "ask", "links hub a b",
                                 "wait 30",     "count 4", "ask", "links hub a b",
                                 "wait 30",     "count 4", "ask", "links hub a b"};
        // A count of 4 over three listed names, held for 60 s, is one server LINKS does not show.
        // So when the count falls to 3 with the listing unchanged, the line says "not in the links
        // list", and no lag is noted.
        QTest::newRow("leaves and comes back")
            << steady +
                   QStringList{"count 3", "ask", "links hub a b", "count 4", "ask", "links hub a b"}
            << QStringList{"ask links",
                           "ask links",
                           "ask links",
                           "ask links",
                           "Servers lost : 1 (not in the links list)",
                           "ask links",
                           "Servers back : 1"};
        // The first nine steps hold only two of the three answers and 30 s of excess. The same
        // fall then gets the other wording, "not yet in the links list".
        QTest::newRow("two answers are not enough")
            << steady.mid(0, 9) + QStringList{"count 3", "ask", "links hub a b"}
            << QStringList{"ask links", "ask links", "ask links",
                           "Servers lost : 1 (not yet in the links list)"};
        // A leaf flapping every two seconds is in some listings and not in others, counted in
        // some and not in others; it is never a server that no listing names.
        // A flap: out of one listing and back in the next, two seconds later; and a listing
        // that names it.
        const QStringList flap{"ask", "links hub a", "wait 2", "ask", "links hub a leaf"};
        // An ask and a listing with the leaf in it, without a wait, to put between the flaps.
        const QStringList named{"ask", "links hub a leaf"};
        // The count is above the listing only now and then, never steadily for a minute. So each
        // fall must say "not yet in the links list" and is followed by servers back, and none may
        // be laid to an unlisted server.
        QTest::newRow("a flapping leaf")
            << QStringList{"welcome hub", "count 3"} + flap + QStringList{"wait 2", "count 2"} +
                   named + QStringList{"wait 2", "count 3"} + flap +
                   QStringList{"wait 30", "count 3"} + named + QStringList{"wait 30", "count 2"} +
                   named + QStringList{"count 3"} + named
            << QStringList{"ask links",
                           "ask links",
                           "Server linked : leaf",
                           "ask links",
                           "Servers lost : 1 (not yet in the links list)",
                           "Servers back : 1",
                           "ask lusers",
                           "Split found : leaf",
                           "ask links",
                           "Split over : leaf after 0–2 s",
                           "ask links",
                           "ask links",
                           "Servers lost : 1 (not yet in the links list)",
                           "Servers back : 1",
                           "ask lusers"};
        // The count is one above the listing before and after, 4 to 3 and then 3 to 2. The fall in
        // the count is fully explained by b.
        QTest::newRow("a listed server splits, the unlisted one stays")
            << QStringList{"welcome hub",   "links hub a b", "count 4", "ask",
                           "links hub a b", "count 3",       "ask",     "links hub a"}
            << QStringList{"ask links", "ask links", "Split found : b"};
        // The count of 3 only runs ahead of the listing; the next one names the newcomer, so no
        // unlisted server is assumed.
        QTest::newRow("none unlisted")
            << QStringList{"welcome hub", "links hub a", "count 2", "ask",
                           "links hub a", "count 3",     "ask",     "links hub a b"}
            << QStringList{"ask links", "ask links", "Server linked : b"};
    }
    void unlisted() { RunRow(); }

    void splitOver_data() {
        ScriptColumns();
        // Seen at 0 s, missing at 10 and back at 85. It was last missing when found, so the lower
        // bound is 0, and the upper is 85 s, or 1 min 25 s. The over line takes the spelling of
        // the listing that has it back.
        QTest::newRow("found, then over")
            << QStringList{"links hub a b", "wait 10", "links hub a", "wait 75", "links hub a B"}
            << QStringList{"Split found : b", "Split over : B after 0 s–1 min 25 s"};
        // The second split of b is measured from 3600 s, when it was last seen again, to 7330 s:
        // 3730 s, shown as 1 h 2 min. The over lines come in the order of the new listing, b
        // before a.
        QTest::newRow("found, over, found again")
            << QStringList{"links hub a b", "links hub a", "wait 3600", "links hub a b",
                           "wait 5",        "links hub",   "wait 3725", "links b hub a"}
            << QStringList{"Split found : b",
                           "Split over : b after 0 s–1 h",
                           "Split found : a",
                           "Split found : b",
                           "Split over : b after 0 s–1 h 2 min",
                           "Split over : a after 0 s–1 h 2 min"};
        // Missing at 0 and still at 9 s, back at 18: at least 9 s, at most 18 s. Only the first of
        // the two listings without b tells the split.
        QTest::newRow("still split")
            << QStringList{"links hub a b", "links hub a", "wait 9",
                           "links hub a",   "wait 9",      "links hub a b"}
            << QStringList{"Split found : b", "Split over : b after 9–18 s"};
        // A name no earlier listing had is linked, not over: there is no split to end.
        QTest::newRow("never found, then new")
            << QStringList{"links hub a", "links hub a c", "links hub a c d"}
            << QStringList{"Server linked : c", "Server linked : d"};
        // The losses follow the entries of the listing, but there is one open split for a name, so
        // one line ends it.
        QTest::newRow("a duplicate found twice is over once")
            << QStringList{"links a a b", "links b", "wait 45", "links a a b"}
            << QStringList{"Split found : a", "Split found : a", "Split over : a after 0–45 s"};
    }
    void splitOver() { RunRow(); }

    // When a split began and ended, from the answers around each end: the last that had the
    // server and the first that lacked it, the last that lacked it and the first that had it.
    void splitTimes_data() {
        ScriptColumns();
        const QString lost = "Servers lost : 1 (not yet in the links list)";
        // Listings every half second: bounds within a second, one duration, that of the times
        // cut to their seconds (0 and 21), as the history keeps them and the output stamps them.
        QTest::newRow("by name, answers half a second apart")
            << QStringList{"welcome hub",  "times",   "ask", "links hub a b", "wait 0.5", "ask",
                           "links hub a",  "wait 20", "ask", "links hub a",   "wait 0.5", "ask",
                           "links hub a b"}
            << QStringList{
                   "ask links", "ask links", "Split found : b",           "times 0 0.5 - -",
                   "ask links", "ask links", "Split over : b after 21 s", "times 0 0.5 20.5 21"};
        // Built in a loop because the listing without b comes ten times, from 2 s to 20 s. Steps
        // and transcript must grow together, one ask in each round.
        QStringList everyTwo{"welcome hub", "times", "ask", "links hub a b"};
        QStringList everyTwoSeen{"ask links"};
        for (int t = 2; t <= 20; t += 2) {
            everyTwo << "wait 2"
                     << "ask"
                     << "links hub a";
            everyTwoSeen << "ask links";
        }
        everyTwo << "wait 2"
                 << "ask"
                 << "links hub a b";
        // The first two entries are the asks at 0 and 2 s, so the split goes in at index 2 and its
        // times at 3. The second insert relies on the first having been made.
        everyTwoSeen.insert(2, "Split found : b");
        everyTwoSeen.insert(3, "times 0 2 - -");
        // b is back at 22 s. The bounds are 20 less 2 and 22 less 0, hence 18 to 22 s.
        everyTwoSeen << "ask links"
                     << "Split over : b after 18–22 s"
                     << "times 0 2 20 22";
        QTest::newRow("by name, unpaced") << everyTwo << everyTwoSeen;
        // Paced: counts between the LINKS tell first, at both ends.
        const QStringList paced{"welcome hub", "times",   "links hub a b", "count 3", "wait 2",
                                "ask",         "refused", "wait 1",        "ask",     "count 2"};
        // The split keeps the times of the count that told it first, 0 and 3, when the listing at
        // 8 s names it. The counts at 10 and 12 s set the end in the same way, before the listing
        // at 14: 10 less 3 is 7, 12 less 0 is 12.
        QTest::newRow("by count, then by name, paced")
            << paced + QStringList{"wait 5", "ask", "links hub a", "wait 2", "ask", "count 2",
                                   "wait 2", "ask", "count 3",     "wait 2", "ask", "links hub a b"}
            << QStringList{"ask links",
                           "ask lusers",
                           lost,
                           "times 0 3 - -",
                           "ask links",
                           "Split found : b",
                           "times 0 3 - -",
                           "ask lusers",
                           "ask lusers",
                           "ask links",
                           "Split over : b after 7–12 s",
                           "times 0 3 10 12"};
        // The count is back at 4 s, before any listing could name the server. The pair of count
        // lines has times like a named split, and the full listing at 8 s adds nothing.
        QTest::newRow("by count only")
            << paced + QStringList{"wait 1", "count 3", "wait 4", "ask", "links hub a b"}
            << QStringList{"ask links",        "ask lusers",    lost,       "times 0 3 - -",
                           "Servers back : 1", "times 0 3 3 4", "ask links"};
        // No answer for a minute: a split whose end falls in it is as long as its start allows
        // at least; one that began in it is found at its end.
        QTest::newRow("a blind time")
            << QStringList{"welcome hub", "times",         "ask",           "links hub a b c",
                           "wait 2",      "ask",           "links hub a c", "wait 2",
                           "ask",         "links hub a c", "wait 2",        "ask",
                           "wait 64",     "links hub a b"}
            << QStringList{"ask links",
                           "ask links",
                           "Split found : b",
                           "times 0 2 - -",
                           "ask links",
                           "ask links",
                           "No answer from hub for 1 min 6 s: splits in that time may be missed",
                           "Split found : c",
                           "times 4 70 - -",
                           "Split over : b after at least 2 s",
                           "times 0 2 4 70 blind"};
        // A leaf down for 3 to 5 s, then for 1.5 to 2.5 s, listed every 2 s.
        QStringList flaps{"welcome hub", "times"};
        QStringList flapsSeen;
        // Seven listings, 2 s apart. The list starts with two steps, so the size test leaves out
        // the wait before the first one and the listings fall at 0, 2, up to 12 s.
        for (const char* listing :
             {"hub a leaf", "hub a leaf", "hub a", "hub a", "hub a leaf", "hub a", "hub a leaf"}) {
            if (flaps.size() > 2)
                flaps << "wait 2";
            flaps << "ask" << QString("links ") + listing;
            flapsSeen << "ask links";
        }
        // The indices count the entries already put in, so the inserts must stay in ascending
        // order. The first split is 6 less 4 to 8 less 2, 2 to 6 s, and the second 10 less 10 to
        // 12 less 8, 0 to 4 s.
        flapsSeen.insert(3, "Split found : leaf");
        flapsSeen.insert(4, "times 2 4 - -");
        flapsSeen.insert(7, "Split over : leaf after 2–6 s");
        flapsSeen.insert(8, "times 2 4 6 8");
        flapsSeen.insert(10, "Split found : leaf");
        flapsSeen.insert(11, "times 8 10 - -");
        flapsSeen << "Split over : leaf after 0–4 s"
                  << "times 8 10 10 12";
        QTest::newRow("flaps of 3 to 5 s and of 1.5 to 2.5 s") << flaps << flapsSeen;
        // Left open by a watch that stopped at -50: over between its stop and the first
        // listing that has it, begun as that watch saw it begin.
        QTest::newRow("left open, listed again at once")
            << QStringList{"welcome hub",
                           "times",
                           "left leaf -100 -90 -50",
                           "ask",
                           "links hub a leaf",
                           "wait 2",
                           "ask",
                           "links hub a"}
            << QStringList{"ask links",
                           "Split over : leaf after 39 s–1 min 40 s",
                           "times -100 -90 -50 0",
                           "ask links",
                           "Split found : leaf",
                           "times 0 2 - -"};
        // Still missing at 0 and back at 2 s. The upper bound is 2 and 100, 102 s. The lower is 89
        // and not 90 s, because a find kept as -90 may have been almost a second later.
        QTest::newRow("left open, still split, then back")
            << QStringList{"welcome hub", "times", "left leaf -100 -90 -50", "ask", "links hub a",
                           "wait 2",      "ask",   "links hub a leaf"}
            << QStringList{"ask links",
                           "Still split since 2019-12-19 23:58:30 : leaf",
                           "times - -90 - -",
                           "ask links",
                           "Split over : leaf after 1 min 29–42 s",
                           "times -100 -90 0 2"};
        // Found at -27 as kept, which may have been -26.1: a listing asked at 0.1 that lacks
        // it makes the lower bound 26 s, not 27 s.
        QTest::newRow("left open, found late in its second")
            << QStringList{"welcome hub", "times",           "left leaf -30 -27 -20", "wait 0.1",
                           "ask",         "wait 1",          "links hub a",           "wait 2",
                           "ask",         "links hub a leaf"}
            << QStringList{"ask links",
                           "Still split since 2019-12-19 23:59:33 : leaf",
                           "times - -27 - -",
                           "ask links",
                           "Split over : leaf after 26–34 s",
                           "times -30 -27 0.1 3.1"};
        // Lost by the count of a watch that stopped, among hub, a and b: back once all three
        // are listed again, however many listings that takes; b is no server new to the
        // network.
        QTest::newRow("left by the count, its listing whole again later")
            << QStringList{"welcome hub", "times",         "leftcount 1 -100 -90 -50 hub a b",
                           "ask",         "links hub a",   "wait 2",
                           "ask",         "links hub a b", "wait 2",
                           "ask",         "links hub a b"}
            << QStringList{"ask links", "ask links", "Servers back : 1", "times -100 -90 -50 2",
                           "ask links"};
        // Both names of the kept listing are there at once, so the two counted servers are back,
        // last missing at -50 and back at 0. The first listing has none before it to compare with,
        // so c is not told as linked.
        QTest::newRow("left by the count, its listing whole at once")
            << QStringList{"welcome hub", "times", "leftcount 2 -100 -90 -50 hub a", "ask",
                           "links hub a c"}
            << QStringList{"ask links", "Servers back : 2", "times -100 -90 -50 0"};
        // Its own split the detector ends with its own times; what a listing showing nothing
        // lacks says nothing.
        QTest::newRow("left open, found by this detector")
            << QStringList{"welcome hub",
                           "times",
                           "ask",
                           "links hub a leaf",
                           "wait 2",
                           "ask",
                           "links hub a",
                           "left leaf -100 -90 -50",
                           "wait 2",
                           "ask",
                           "links",
                           "wait 2",
                           "ask",
                           "links hub a",
                           "wait 2",
                           "ask",
                           "links hub a leaf"}
            << QStringList{"ask links",
                           "ask links",
                           "Split found : leaf",
                           "times 0 2 - -",
                           "ask links",
                           "Split found : hub",
                           "times 2 4 - -",
                           "Split found : a",
                           "times 2 4 - -",
                           "ask links",
                           "Still split since 2019-12-19 23:58:30 : leaf",
                           "times - -90 - -",
                           "Split over : hub after 0–4 s",
                           "times 2 4 4 6",
                           "Split over : a after 0–4 s",
                           "times 2 4 4 6",
                           "ask links",
                           "Split over : leaf after 4–8 s",
                           "times 0 2 6 8"};
    }
    void splitTimes() { RunRow(); }
};

// A main without a GUI application, so the tests run where there is no display. The include after
// it is needed because the class with Q_OBJECT is defined in this source and not in a header.
QTEST_GUILESS_MAIN(tst_Detector)
#include "tst_detector.moc"
