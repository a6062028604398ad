// The detector on its own, driven by a test clock: the comparison against the nested loop it
// replaces, the pace after refusals, networks that hide or lag their links, splits over.

#include "core/detector.h"
#include "platform/report.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

using namespace corvane;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::chrono::seconds)

namespace {

// What the loop of the watch did: for each server of the last listing, a scan of the new one.
TStringList NestedLoop(const TStringList& Previous, const TStringList& Current) {
    TStringList missing;
    for (const AnsiString& p : Previous) {
        bool found = false;
        for (const AnsiString& c : Current)
            found = found || SameText(p, c);
        if (!found)
            missing.push_back(p);
    }
    return missing;
}

TStringList Names(const QStringList& l) {
    TStringList out;
    for (const QString& n : l)
        out.push_back(FromQ(n));
    return out;
}

const TClockTime kStart = TClockTime{} + 1h;

} // namespace

class tst_Detector : public QObject {
    Q_OBJECT

private:
    // Runs a script against a fresh detector and returns what it shows and asks, in order:
    //   welcome NAME | links [NAME...] | count N | refused | notice TEXT | ask | wait SECONDS
    // "ask" adds "ask links" or "ask lusers" to the transcript; the other steps add the text of
    // each line they give. Each line's kind and server are checked against its text here.
    static QStringList Run(const QStringList& steps) {
        TDetector d;
        TClockTime now = kStart;
        QStringList out;
        const auto show = [&out](const std::vector<TWatchLine>& lines) {
            for (const TWatchLine& l : lines) {
                const QString text = ToQ(l.Text);
                TLineKind kind = TLineKind::Network;
                if (text.startsWith("Split found : "))
                    kind = TLineKind::Split;
                else if (text.startsWith("Split over : "))
                    kind = TLineKind::Over;
                else if (text.startsWith("Server: "))
                    kind = TLineKind::Server;
                if (l.Kind != kind || l.SelectLast)
                    out << "wrong kind: " + text;
                const bool named = kind == TLineKind::Split || kind == TLineKind::Over;
                if (named != !l.Server.empty() ||
                    (kind == TLineKind::Split && l.Text != "Split found : " + l.Server) ||
                    (kind == TLineKind::Over &&
                     !l.Text.starts_with("Split over : " + l.Server + " after ")))
                    out << "wrong server: " + text + " / " + ToQ(l.Server);
                // The numbers a tool reads beside the text say what the text says.
                const bool timed = kind == TLineKind::Over;
                if (timed != l.Seconds.has_value() ||
                    (timed && !l.Text.ends_with(" after " + TDetector::DurationText(
                                                                std::chrono::seconds(*l.Seconds)))))
                    out << "wrong seconds: " + text;
                static const QRegularExpression counted("^Servers (lost|back) : (\\d+)( |$)");
                const QRegularExpressionMatch m = counted.match(text);
                if (m.hasMatch() != l.Count.has_value() ||
                    (m.hasMatch() && m.captured(2).toLongLong() != *l.Count))
                    out << "wrong count: " + text;
                out << text;
            }
        };
        for (const QString& step : steps) {
            const QString verb = step.section(' ', 0, 0);
            const QString rest = step.section(' ', 1);
            if (verb == "welcome")
                d.Welcome(FromQ(rest));
            else if (verb == "links")
                show(d.Listing(Names(rest.split(' ', Qt::SkipEmptyParts)), now));
            else if (verb == "count")
                show(d.ServerCount(rest.toInt(), now));
            else if (verb == "refused")
                d.Refused(now);
            else if (verb == "notice")
                d.Notice(FromQ(rest));
            else if (verb == "ask")
                out << (d.NextAsk(now) == TAsk::Links ? "ask links" : "ask lusers");
            else if (verb == "wait")
                now += std::chrono::seconds(rest.toInt());
            else
                out << "unknown step: " + step;
        }
        return out;
    }

    static void ScriptColumns() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("transcript");
    }

    static void RunRow() {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, transcript);
        QCOMPARE(Run(steps), transcript);
    }

private slots:
    void missing_data() {
        QTest::addColumn<QList<QStringList>>("listings");
        QTest::newRow("one listing") << QList<QStringList>{{"hub", "leaf1"}};
        QTest::newRow("two missing")
            << QList<QStringList>{{"a", "b", "c", "d"}, {"d", "a"}, {"a"}, {"b", "c", "a"}};
        QTest::newRow("letter case")
            << QList<QStringList>{{"Leaf.Net", "hub"}, {"HUB", "leaf.net"}, {"hUb"}};
        QTest::newRow("only ASCII letters fold")
            << QList<QStringList>{{"\xc3\xa9x", "[a]"}, {"\xc3\x89X", "[A]"}, {"{a}"}};
        // The bytes next to the letters fold to nothing; every letter folds, eight at a time.
        QTest::newRow("neighbours of the letters")
            << QList<QStringList>{{"x@", "x[", "x^", "x_", "x`", "x{", "x~", "x\x7f"},
                                  {"X`", "X{", "X~", "X\x7f", "X@", "X[", "X^", "X_"},
                                  {"abcdefghijklmnopqrstuvwxyz", "leaf.example.net1"},
                                  {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "LEAF.EXAMPLE.NET1"},
                                  {"abcdefghijklmnopqrstuvwxyZ", "leaf.example.net"}};
        QTest::newRow("long names, one letter apart")
            << QList<QStringList>{{"a.long.name.of.a.leaf.example.net", "b.long.name.of.a.leaf"},
                                  {"A.LONG.NAME.OF.A.LEAF.EXAMPLE.NEX", "B.long.name.of.a.leaF"}};
        QTest::newRow("duplicates")
            << QList<QStringList>{{"a", "b", "a", "A", "b"}, {"b"}, {"b", "b", "c"}, {"c"}};
        QTest::newRow("empty listings")
            << QList<QStringList>{{}, {"a", "b"}, {}, {}, {"a"}, {""}, {"", "a"}, {"a"}};
        QTest::newRow("names a prefix of others")
            << QList<QStringList>{{"leaf", "leaf1", "leaf12"}, {"leaf1"}, {"leaf12", "leaf"}};
        // Short names of few letters, so that case, duplicates and misses all come up often.
        QRandomGenerator random(1413);
        QList<QStringList> sequence;
        for (int l = 0; l < 40; ++l) {
            QStringList listing;
            const int size = random.bounded(12);
            for (int n = 0; n < size; ++n) {
                QString name;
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
        QFETCH(QList<QStringList>, listings);
        TDetector d;
        TStringList found, expected;
        for (qsizetype i = 0; i < listings.size(); ++i) {
            const TStringList current = Names(listings[i]);
            if (i > 0) {
                const TStringList reference = NestedLoop(Names(listings[i - 1]), current);
                QCOMPARE(TDetector::Missing(Names(listings[i - 1]), current), reference);
                expected.insert(expected.end(), reference.begin(), reference.end());
            }
            for (const TWatchLine& l : d.Listing(current, kStart + i * 2s)) {
                if (l.Kind == TLineKind::Split)
                    found.push_back(l.Server);
            }
            QVERIFY(d.Previous());
            QCOMPARE(*d.Previous(), current);
        }
        QCOMPARE(found, expected);
    }

    void durationText_data() {
        QTest::addColumn<std::chrono::seconds>("duration");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << 0s << "0 s";
        QTest::newRow("negative") << -5s << "0 s";
        QTest::newRow("seconds") << 45s << "45 s";
        QTest::newRow("a minute") << 60s << "1 min";
        QTest::newRow("minutes and seconds") << 192s << "3 min 12 s";
        QTest::newRow("just under an hour") << 3599s << "59 min 59 s";
        QTest::newRow("an hour") << 3600s << "1 h";
        QTest::newRow("seconds below the minutes left out") << 3601s << "1 h";
        QTest::newRow("hours and minutes") << 3720s << "1 h 2 min";
        QTest::newRow("a day") << 86400s << "1 d";
        QTest::newRow("days and hours") << 183599s << "2 d 2 h";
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
        QTest::newRow("services") << ":There are 5 users and 0 services on 3 servers" << 3;
        QTest::newRow("invisible") << "There are 12 users and 4 invisible on 2 servers" << 2;
        QTest::newRow("one server") << ":There are 1 users and 0 invisible on 1 server" << 1;
        QTest::newRow("capitals") << ":THERE ARE 9 USERS ON 7 SERVERS" << 7;
        QTest::newRow("at the start") << "on 4 servers" << 4;
        QTest::newRow("after the colon") << ":on 4 servers" << 4;
        QTest::newRow("double spaces") << ":There are 2 users on  3  servers" << 3;
        QTest::newRow("the second on") << ":5 users on 2 nets on 6 servers" << 6;
        QTest::newRow("largest count") << "on 2147483647 servers" << 2147483647;
        QTest::newRow("too large") << "on 2147483648 servers" << -1;
        QTest::newRow("eleven digits") << "on 10000000003 servers" << -1;
        QTest::newRow("no number") << ":There are 5 users on servers" << -1;
        QTest::newRow("other words") << ":There are 5 users on the network" << -1;
        QTest::newRow("on inside a word") << ":5 users upon 3 servers" << -1;
        QTest::newRow("not servers") << ":5 users on 3 serpents" << -1;
        QTest::newRow("ends at the number") << ":5 users on 3" << -1;
        QTest::newRow("sign") << ":5 users on -3 servers" << -1;
        QTest::newRow("empty") << "" << -1;
    }
    void serverCountOf() {
        QFETCH(QString, text);
        QFETCH(int, count);
        const std::optional<int> got = TDetector::ServerCountOf(FromQ(text));
        QCOMPARE(got.value_or(-1), count);
        QCOMPARE(got.has_value(), count >= 0);
    }

    void pacing_data() {
        // R a refusal, L an answered listing, C a 251 nobody asked for. Seconds after each.
        QTest::addColumn<QString>("replies");
        QTest::addColumn<QList<double>>("intervals");
        QTest::newRow("never refused") << "LLLLLLLLLLLL" << QList<double>(12, 2);
        QTest::newRow("doubling up to a minute")
            << "RRRRRRR" << QList<double>{4, 8, 16, 32, 60, 60, 60};
        QTest::newRow("nine answers are not enough")
            << "RLLLLLLLLL" << QList<double>{4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
        QTest::newRow("ten answers halve")
            << "RLLLLLLLLLLL" << QList<double>{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2, 2};
        QTest::newRow("a refusal restarts the count")
            << "RRLLLLLLLLLRLLLLLLLLLL" << QList<double>{4,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,
                                                         16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 8};
        QTest::newRow("from the ceiling down")
            << "RRRRR" + QString(40, 'L')
            << QList<double>{4, 8, 16, 32, 60} + QList<double>(9, 60) + QList<double>(10, 30) +
                   QList<double>(10, 15) + QList<double>(10, 7.5) + QList<double>{3.75};
        QTest::newRow("down to 2 s and no lower")
            << "R" + QString(30, 'L') << QList<double>(10, 4) + QList<double>(21, 2);
        QTest::newRow("an unasked 251 is no answer") << "RCCCCCCCCCCL" << QList<double>(12, 4);
    }
    void pacing() {
        QFETCH(QString, replies);
        QFETCH(QList<double>, intervals);
        QCOMPARE(intervals.size(), replies.size());
        TDetector d;
        QCOMPARE(d.Interval(), 2000ms);
        TClockTime now = kStart;
        QList<double> got;
        for (const QChar r : replies) {
            if (r == 'R')
                d.Refused(now);
            else if (r == 'L')
                d.Listing({"hub", "leaf"}, now);
            else
                d.ServerCount(2, now);
            got << d.Interval().count() / 1000.0;
            now += d.Interval();
        }
        QCOMPARE(got, intervals);
    }

    void pacedServer_data() {
        QTest::addColumn<int>("pace");   // the server refuses sooner than this after an answer
        QTest::addColumn<bool>("hides"); // its LINKS shows only itself: the count is followed
        // Seconds, after the first minute: the longest wait, and the shortest it comes back to.
        QTest::addColumn<int>("longest");
        QTest::addColumn<int>("shortest");
        QTest::newRow("no pace") << 0 << false << 2 << 2;
        QTest::newRow("5 s") << 5 << false << 10 << 4;
        QTest::newRow("10 s") << 10 << false << 20 << 8;
        QTest::newRow("10 s, links hidden") << 10 << true << 20 << 8;
    }
    // The watch's tick against a server that paces its answers: after the first minute, one
    // refusal or fewer in any ten requests, no long waits, and it keeps trying shorter ones.
    void pacedServer() {
        QFETCH(int, pace);
        QFETCH(bool, hides);
        QFETCH(int, longest);
        QFETCH(int, shortest);
        TDetector d;
        d.Welcome("hub");
        const TStringList listing = hides ? TStringList{"hub"} : TStringList{"hub", "leaf"};
        TClockTime now = kStart;
        d.ServerCount(2, now);
        d.Listing(listing, now);
        TClockTime answered = now;
        QList<bool> refusals; // after the first minute, one per request
        std::chrono::milliseconds high{0}, low{std::chrono::hours(1)};
        int lusers = 0;
        now += d.Interval();
        while (now < kStart + 30min) {
            const TAsk ask = d.NextAsk(now);
            const bool refused = now - answered < std::chrono::seconds(pace);
            if (refused) {
                d.Refused(now);
            } else {
                answered = now;
                if (ask == TAsk::Links) {
                    d.Listing(listing, now);
                } else {
                    ++lusers;
                    d.ServerCount(2, now);
                }
            }
            if (now >= kStart + 1min) {
                refusals << refused;
                high = std::max(high, d.Interval());
                low = std::min(low, d.Interval());
            }
            if (pace == 0)
                QCOMPARE(d.Interval(), 2000ms);
            now += d.Interval();
        }
        QCOMPARE(d.HidesLinks(), hides);
        QVERIFY(hides ? lusers > refusals.size() / 2 : lusers > 0);
        QVERIFY(refusals.size() >= 50);
        for (qsizetype i = 0; i + 10 <= refusals.size(); ++i)
            QVERIFY2(refusals.mid(i, 10).count(true) <= 1, qPrintable(QString::number(i)));
        QVERIFY2(high <= std::chrono::seconds(longest), qPrintable(QString::number(high.count())));
        QVERIFY2(low <= std::chrono::seconds(shortest), qPrintable(QString::number(low.count())));
    }

    void hiddenLinks_data() {
        ScriptColumns();
        const QString hides = "This network hides its server links: splits cannot be seen by name";
        QTest::newRow("empty listing twice")
            << QStringList{"welcome hub", "count 3", "links", "ask", "links", "ask", "ask"}
            << QStringList{"ask links", hides, "ask lusers", "ask lusers"};
        QTest::newRow("connected server only")
            << QStringList{"welcome hub.net", "count 2", "links HUB.net", "links hub.net", "ask"}
            << QStringList{hides, "ask lusers"};
        QTest::newRow("one listing is not enough")
            << QStringList{"welcome hub", "count 3", "links hub", "ask", "links hub a",
                           "links hub",   "ask",     "links hub", "ask"}
            << QStringList{"ask links", "Split found : a", "ask links", hides, "ask lusers"};
        QTest::newRow("a notice with the empty listing")
            << QStringList{"welcome hub",
                           "count 3",
                           "notice LINKS is disabled",
                           "links",
                           "notice LINKS is disabled",
                           "notice Try /MAP",
                           "links",
                           "notice LINKS is disabled",
                           "links"}
            << QStringList{"Server: LINKS is disabled", "Server: Try /MAP", hides};
        QTest::newRow("a notice before a full listing is forgotten")
            << QStringList{"welcome hub", "notice Welcome", "links hub a", "links"}
            << QStringList{"Split found : hub", "Split found : a"};
        QTest::newRow("counts falling and rising")
            << QStringList{"welcome hub", "count 4", "links",   "links",   "count 4",
                           "count 3",     "count 1", "count 1", "count 5", "count 4"}
            << QStringList{hides, "Servers lost : 1 (names hidden)",
                           "Servers lost : 2 (names hidden)", "Servers back : 4",
                           "Servers lost : 1 (names hidden)"};
        QTest::newRow("links come back")
            << QStringList{"welcome hub", "count 3",      "links",         "links", "wait 299",
                           "ask",         "wait 1",       "ask",           "links", "ask",
                           "wait 300",    "ask",          "links hub a b", "ask",   "links hub a",
                           "wait 30",     "links hub a b"}
            << QStringList{
                   hides,       "ask lusers", "ask links",       "ask lusers",
                   "ask links", "ask lusers", "Split found : b", "Split over : b after 30 s"};
        QTest::newRow("hidden again: no second note")
            << QStringList{"welcome hub", "count 3",       "links", "links", "wait 300",
                           "ask",         "links hub a b", "links", "links", "ask"}
            << QStringList{hides,
                           "ask links",
                           "Split found : hub",
                           "Split found : a",
                           "Split found : b",
                           "ask lusers"};
        QTest::newRow("a network of one server")
            << QStringList{"welcome hub", "count 1", "links hub", "links hub", "links", "ask"}
            << QStringList{"Split found : hub", "ask links"};
        QTest::newRow("unknown count, asked once")
            << QStringList{"welcome hub", "links", "links", "ask", "count 4", "ask"}
            << QStringList{"ask lusers", hides, "ask lusers"};
        QTest::newRow("unknown count, refused")
            << QStringList{"welcome hub", "links", "links", "ask",    "refused",
                           "ask",         "links", "ask",   "count 2"}
            << QStringList{"ask lusers", "ask links", "ask links", hides};
        QTest::newRow("unknown count that is 1")
            << QStringList{"welcome hub", "links hub", "links hub", "ask", "count 1", "ask"}
            << QStringList{"ask lusers", "ask links"};
        QTest::newRow("no welcome: only an empty listing is bare")
            << QStringList{"count 3", "links hub", "links hub", "ask", "links", "links"}
            << QStringList{"ask links", "Split found : hub", hides};
    }
    void hiddenLinks() { RunRow(); }

    void lag_data() {
        ScriptColumns();
        const QString lags =
            "This network's links list lags behind its server count: splits may show minutes late";
        const QString lost = "Servers lost : 1 (not yet in the links list)";
        QTest::newRow("the listing keeps a server the count dropped")
            << QStringList{"welcome hub",   "links hub a b", "count 3",       "ask",
                           "links hub a b", "count 2",       "ask",           "links hub a b",
                           "count 2",       "ask",           "links hub a b", "ask",
                           "links hub a"}
            << QStringList{"ask links", "ask links",      lags, lost, "ask links",
                           "ask links", "Split found : b"};
        QTest::newRow("two drops, one at a time")
            << QStringList{"links hub a b c", "count 4", "ask", "links hub a b c", "count 3", "ask",
                           "links hub a b c", "count 2", "ask", "links hub a b c"}
            << QStringList{"ask links", "ask links", lags, lost, "ask links", lost};
        // The listing that catches up is asked before any new count, so nobody checks it.
        QTest::newRow("a second lag: no second note")
            << QStringList{"links hub a b", "count 3", "ask",           "links hub a b",
                           "count 2",       "ask",     "links hub a b", "ask",
                           "links hub a",   "count 1", "ask",           "links hub a"}
            << QStringList{"ask links", "ask links",       lags,        lost,
                           "ask links", "Split found : b", "ask links", lost};
        QTest::newRow("a true listing")
            << QStringList{"links hub a b", "count 3", "ask", "links hub a b", "count 2", "ask",
                           "links hub a",   "count 3", "ask", "links hub a b"}
            << QStringList{"ask links", "ask links", "Split found : b", "ask links",
                           "Split over : b after 0 s"};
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
        QTest::newRow("services always listed")
            << QStringList{"links hub a b services", "count 3", "ask",
                           "links hub a b services", "count 2", "ask",
                           "links hub a services"}
            << QStringList{"ask links", "ask links", "Split found : b"};
        QTest::newRow("services and lag") << QStringList{"links hub a b services", "count 3", "ask",
                                                         "links hub a b services", "count 2", "ask",
                                                         "links hub a b services"}
                                          << QStringList{"ask links", "ask links", lags, lost};
        QTest::newRow("duplicates are one server")
            << QStringList{"links hub a b", "count 3", "ask",          "links hub a b",
                           "count 2",       "ask",     "links hub a A"}
            << QStringList{"ask links", "ask links", "Split found : b"};
        QTest::newRow("lusers every 30 s, never twice in a row")
            << QStringList{"links hub a", "ask", "wait 29", "ask", "wait 1",
                           "ask",         "ask", "wait 30", "ask", "ask"}
            << QStringList{"ask links", "ask links",  "ask lusers",
                           "ask links", "ask lusers", "ask links"};
        QTest::newRow("lusers never twice in a row")
            << QStringList{"links hub a", "ask",     "refused", "refused", "refused",
                           "refused",     "refused", "wait 60", "ask",     "wait 60",
                           "ask",         "wait 60", "ask"}
            << QStringList{"ask links", "ask lusers", "ask links", "ask lusers"};
        QTest::newRow("lusers no more often than the pace")
            << QStringList{"links hub a", "ask",     "refused", "refused", "refused",
                           "refused",     "refused", "wait 60", "ask",     "wait 30",
                           "ask",         "wait 20", "ask",     "wait 10", "ask"}
            << QStringList{"ask links", "ask lusers", "ask links", "ask links", "ask lusers"};
    }
    void lag() { RunRow(); }

    void splitOver_data() {
        ScriptColumns();
        QTest::newRow("found, then over")
            << QStringList{"links hub a b", "wait 10", "links hub a", "wait 75", "links hub a B"}
            << QStringList{"Split found : b", "Split over : B after 1 min 15 s"};
        QTest::newRow("found, over, found again")
            << QStringList{"links hub a b", "links hub a", "wait 3600", "links hub a b",
                           "wait 5",        "links hub",   "wait 3725", "links b hub a"}
            << QStringList{"Split found : b",
                           "Split over : b after 1 h",
                           "Split found : a",
                           "Split found : b",
                           "Split over : b after 1 h 2 min",
                           "Split over : a after 1 h 2 min"};
        QTest::newRow("still split") << QStringList{"links hub a b", "links hub a", "wait 9",
                                                    "links hub a",   "wait 9",      "links hub a b"}
                                     << QStringList{"Split found : b", "Split over : b after 18 s"};
        QTest::newRow("never found, then new")
            << QStringList{"links hub a", "links hub a c", "links hub a c d"} << QStringList{};
        QTest::newRow("a duplicate found twice is over once")
            << QStringList{"links a a b", "links b", "wait 45", "links a a b"}
            << QStringList{"Split found : a", "Split found : a", "Split over : a after 45 s"};
    }
    void splitOver() { RunRow(); }
};

QTEST_GUILESS_MAIN(tst_Detector)
#include "tst_detector.moc"
