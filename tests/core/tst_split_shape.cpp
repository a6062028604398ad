// Splits told by the part of the network that left: the detector given the tree of each
// listing, on a test clock.

#include "core/detector.h"
#include "core/split_shape.h"

#include <QtTest>

using namespace corvane;
using namespace std::chrono_literals;

namespace {

const TClockTime kStart = TClockTime{} + 1h;

// hub; m1 with e behind it; m2 with a (c, d behind it), b (g behind it) and f behind it.
const QStringList kTree{"hub hub 0", "m1 hub 1", "e m1 2", "m2 hub 1", "a m2 2",
                        "c a 3",     "d c 4",    "b m2 2", "g b 3",    "f m2 2"};

// The listing of Rows less the servers in Gone, and its tree; with "~" in Gone, the rows in
// the other order, leaves first.
std::pair<TStringList, std::shared_ptr<const TNetTree>> Listing(QStringList Rows,
                                                                const QStringList& Gone) {
    TStringList names;
    std::vector<TLinkEntry> entries;
    if (Gone.contains("~"))
        std::reverse(Rows.begin(), Rows.end());
    for (const QString& r : Rows) {
        std::optional<TLinkEntry> e = ParseLinkEntry(r.toStdString());
        if (Gone.contains(QString::fromStdString(e->Server)))
            continue;
        names.push_back(e->Server);
        entries.push_back(std::move(*e));
    }
    return {names, std::make_shared<const TNetTree>(std::move(entries))};
}

} // namespace

class tst_SplitShape : public QObject {
    Q_OBJECT

private slots:
    // Each step is the servers gone from the full tree at that listing, ten seconds apart;
    // the transcript is every line of every listing after the first. A split over is as long
    // as the listings around its two ends allow.
    void lines_data() {
        QTest::addColumn<QList<QStringList>>("steps");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("a mid-hub with everything behind it, then back at once")
            << QList<QStringList>{{}, {"m2", "a", "b", "c", "d", "f", "g"}, {}}
            << QStringList{"Net split : m2 and 6 servers behind it left hub",
                           "Split found : m2",
                           "Split found : a",
                           "Split found : c",
                           "Split found : d",
                           "Split found : b",
                           "Split found : g",
                           "Split found : f",
                           "Split over : m2 after 0\u201320 s",
                           "Split over : a after 0\u201320 s",
                           "Split over : c after 0\u201320 s",
                           "Split over : d after 0\u201320 s",
                           "Split over : b after 0\u201320 s",
                           "Split over : g after 0\u201320 s",
                           "Split over : f after 0\u201320 s",
                           "Net split over : m2 and 6 servers behind it after 0\u201320 s"};
        QTest::newRow("two separate leaves at once: no grouped line")
            << QList<QStringList>{{}, {"e", "g"}}
            << QStringList{"Split found : e", "Split found : g"};
        QTest::newRow("a subtree back in pieces")
            << QList<QStringList>{{}, {"a", "c", "d"}, {"c", "d"}, {"d"}, {}}
            << QStringList{"Net split : a and 2 servers behind it left m2",
                           "Split found : a",
                           "Split found : c",
                           "Split found : d",
                           "Split over : a after 0\u201320 s",
                           "Split over : c after 10\u201330 s",
                           "Split over : d after 20\u201340 s",
                           "Net split over : a and 2 servers behind it after 20\u201340 s"};
        // Back in a listing that names the leaves first: told root first all the same.
        QTest::newRow("a subtree back in a listing leaves first")
            << QList<QStringList>{{}, {"a", "c", "d"}, {"~"}}
            << QStringList{"Net split : a and 2 servers behind it left m2",
                           "Split found : a",
                           "Split found : c",
                           "Split found : d",
                           "Split over : a after 0\u201320 s",
                           "Split over : c after 0\u201320 s",
                           "Split over : d after 0\u201320 s",
                           "Net split over : a and 2 servers behind it after 0\u201320 s"};
        QTest::newRow("one server behind")
            << QList<QStringList>{{}, {"b", "g"}}
            << QStringList{"Net split : b and 1 server behind it left m2", "Split found : b",
                           "Split found : g"};
    }
    void lines() {
        QFETCH(QList<QStringList>, steps);
        QFETCH(QStringList, lines);
        TDetector d;
        TClockTime now = kStart;
        d.Welcome("hub", now);
        QStringList out;
        for (qsizetype i = 0; i < steps.size(); ++i) {
            auto [names, tree] = Listing(kTree, steps[i]);
            d.Sent(TAsk::Links, now);
            for (const TWatchLine& l : d.Listing(names, now, tree))
                if (i > 0)
                    out << QString::fromStdString(l.Text);
            now += 10s;
        }
        QCOMPARE(out, lines);
    }

    // Without the tree of the listing before, the lines are those of the names alone, in the
    // listing's order.
    void noTreeNoGroup() {
        TDetector d;
        d.Welcome("hub", kStart);
        auto [full, tree] = Listing(kTree, {});
        d.Sent(TAsk::Links, kStart);
        d.Listing(full, kStart);
        auto [less, lessTree] = Listing(kTree, {"m2", "a", "f"});
        d.Sent(TAsk::Links, kStart + 10s);
        QStringList out;
        for (const TWatchLine& l : d.Listing(less, kStart + 10s, lessTree))
            out << QString::fromStdString(l.Text);
        QCOMPARE(out, (QStringList{"Split found : m2", "Split found : a", "Split found : f"}));
    }

    // The map's record of what left: how the last listing showed each server, until it is back.
    void goneKeepsTheLastShape() {
        TDetector d;
        d.Welcome("hub", kStart);
        auto [full, tree] = Listing(kTree, {});
        d.Sent(TAsk::Links, kStart);
        d.Listing(full, kStart, tree);
        auto [less, lessTree] = Listing(kTree, {"c", "d"});
        d.Sent(TAsk::Links, kStart + 10s);
        d.Listing(less, kStart + 10s, lessTree);
        const TLinkEntry* c = d.Shape().Gone("C");
        QVERIFY(c);
        QCOMPARE(c->Uplink, AnsiString("a"));
        QCOMPARE(c->Hops, std::optional<int>(3));
        QCOMPARE(d.SplitsOpen(), std::size_t(2));
        d.Sent(TAsk::Links, kStart + 20s);
        d.Listing(full, kStart + 20s, tree);
        QVERIFY(!d.Shape().Gone("c"));
    }
};

QTEST_GUILESS_MAIN(tst_SplitShape)
#include "tst_split_shape.moc"
