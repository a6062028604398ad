// The network's tree out of listings, and the servers of a split grouped by the part of the tree
// that left. The uplinks are a peer's words: cycles, self-uplinks and unknown uplinks included.

#include "core/net_tree.h"

#include <QtTest>

using namespace corvane;

namespace {

// "server uplink hops [info]" a row.
std::vector<TLinkEntry> Entries(const QStringList& Rows) {
    // A row has to name at least a server: the optional is dereferenced unchecked, and a blank row
    // gives ParseLinkEntry nothing to return.
    std::vector<TLinkEntry> out;
    for (const QString& r : Rows)
        out.push_back(*ParseLinkEntry(r.toStdString()));
    return out;
}

// The tree in its order, each server indented by its depth: "hub|.a|..b".
QString Drawn(const TNetTree& Tree) {
    // One string checks order and depth together: the rows "c b 2", "a a 0", "b a 1" come out as
    // "a|.b|..c".
    QStringList out;
    for (std::uint32_t at : Tree.Order())
        out << QString(int(Tree.Depth(at)), QLatin1Char('.')) +
                   QString::fromStdString(Tree.Entry(at).Server);
    return out.join(QLatin1Char('|'));
}

// Each group as "root<uplink:server,server".
QString Grouped(const TNetTree& Tree, const std::vector<TSplitGroup>& Groups) {
    // The root is itself among the group's servers, so a lone leaf reads "e<m1:e". A group without
    // an uplink has nothing between '<' and ':'.
    QStringList out;
    for (const TSplitGroup& g : Groups) {
        QStringList servers;
        for (std::uint32_t at : g.Servers)
            servers << QString::fromStdString(Tree.Entry(at).Server);
        out << QString::fromStdString(Tree.Entry(g.Root).Server) + QLatin1Char('<') +
                   QString::fromStdString(g.Uplink) + QLatin1Char(':') +
                   servers.join(QLatin1Char(','));
    }
    return out.join(QLatin1Char(' '));
}

} // namespace

// Qt Test runs each test slot once for every row of the slot named like it with _data. QFETCH
// finds a column by its name and exact type, so a column and its fetch have to change together.
class tst_NetTree : public QObject {
    Q_OBJECT

private slots:
    void parse_data() {
        QTest::addColumn<QString>("params");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("uplink");
        QTest::addColumn<int>("hops"); // -1: none
        QTest::addColumn<QString>("info");
        QTest::newRow("ngircd") << "leaf1.test.net hub.test.net :1 Leaf one"
                                << "leaf1.test.net"
                                << "hub.test.net" << 1 << "Leaf one";
        QTest::newRow("no info") << "hub hub :0"
                                 << "hub"
                                 << "hub" << 0 << "";
        QTest::newRow("no colon") << "a b 2 text"
                                  << "a"
                                  << "b" << 2 << "text";
        // Without leading digits there are no hops, and the whole text after the colon is kept as
        // info.
        QTest::newRow("hops not a number") << "a b :x1 text"
                                           << "a"
                                           << "b" << -1 << "x1 text";
        // Eleven digits are more than a 32-bit int holds (2147483647): the hops stay unset instead
        // of wrapping, and the digits remain in the info.
        QTest::newRow("hops too long") << "a b :12345678901 t"
                                       << "a"
                                       << "b" << -1 << "12345678901 t";
        // Digits count as hops only when a space or the end follows them, so "3x" is all info
        // while the "0" above is hops with empty info.
        QTest::newRow("hops glued to info") << "a b :3x"
                                            << "a"
                                            << "b" << -1 << "3x";
        QTest::newRow("no uplink") << "a"
                                   << "a"
                                   << "" << -1 << "";
    }
    void parse() {
        QFETCH(QString, params);
        const std::optional<TLinkEntry> e = ParseLinkEntry(params.toStdString());
        QVERIFY(e);
        QFETCH(QString, server);
        QFETCH(QString, uplink);
        QFETCH(int, hops);
        QFETCH(QString, info);
        QCOMPARE(QString::fromStdString(e->Server), server);
        QCOMPARE(QString::fromStdString(e->Uplink), uplink);
        QCOMPARE(e->Hops.value_or(-1), hops);
        QCOMPARE(QString::fromStdString(e->Info), info);
        QVERIFY(!ParseLinkEntry("   "));
    }

    void tree_data() {
        QTest::addColumn<QStringList>("listing");
        QTest::addColumn<QString>("drawn");
        QTest::addColumn<bool>("flat");
        QTest::addColumn<int>("orphans");
        // The child c is listed before its parent b, so uplinks can't be resolved while reading
        // the rows in order.
        QTest::newRow("chain") << QStringList{"c b 2", "a a 0", "b a 1"} << "a|.b|..c" << false
                               << 0;
        // A plain byte order would put the capitals first, as Mid, Zed, alpha.
        QTest::newRow("star, siblings by name, any case")
            << QStringList{"hub hub 0", "Zed hub 1", "alpha hub 1", "Mid hub 1"}
            << "hub|.alpha|.Mid|.Zed" << false << 0;
        QTest::newRow("depth 4") << QStringList{"hub hub 0", "m1 hub 1", "m2 hub 1", "l1 m2 2",
                                                "l2 m2 2",   "x l1 3",   "y x 4",    "k m1 2"}
                                 << "hub|.m1|..k|.m2|..l1|...x|....y|..l2" << false << 0;
        // b and c claim 2 and 3 hops, yet their uplink puts them at depth 1; that contradiction
        // makes the tree flat.
        QTest::newRow("flattened: far hops under one root")
            << QStringList{"hub hub 0", "a hub 1", "b hub 2", "c hub 3"} << "hub|.a|.b|.c" << true
            << 0;
        // A server that is its own uplink is a root and no orphan, so three roots still count 0
        // orphans.
        QTest::newRow("hidden: every server its own uplink")
            << QStringList{"a a 0", "b b 0", "c c 0"} << "a|b|c" << true << 0;
        // The uplinks run x to z to y and back to x. Cutting x's uplink makes it a root with y, z
        // and w below it, and the one cut counts as one orphan.
        QTest::newRow("cycle, cut at its first name")
            << QStringList{"hub hub 0", "y x 1", "x z 1", "z y 1", "w z 2"} << "hub|x|.y|..z|...w"
            << false << 1;
        // The cut falls on a, first by name, though b is listed before it.
        QTest::newRow("cycle of two with a tail")
            << QStringList{"t b 1", "b a 1", "a b 1"} << "a|.b|..t" << false << 1;
        // Roots are ordered by name too: b comes before hub, although hub is listed first and has
        // 0 hops.
        QTest::newRow("self uplink mid-tree")
            << QStringList{"hub hub 0", "a hub 1", "b b 1", "c b 2"} << "b|.c|hub|.a" << false << 0;
        // Drawn like the row above; only the orphan count tells an uplink that isn't listed from a
        // server naming itself.
        QTest::newRow("unknown uplink") << QStringList{"hub hub 0", "a hub 1", "b gone 2", "c b 3"}
                                        << "b|.c|hub|.a" << false << 1;
        // The second listing stays as an entry of its own, without children: b's uplink a resolves
        // to the first.
        QTest::newRow("a server listed twice keeps its first place")
            << QStringList{"hub hub 0", "a hub 1", "A hub 1", "b a 2"} << "hub|.a|..b|.A" << false
            << 0;
        QTest::newRow("empty") << QStringList{} << "" << false << 0;
    }
    void tree() {
        QFETCH(QStringList, listing);
        QFETCH(QString, drawn);
        QFETCH(bool, flat);
        QFETCH(int, orphans);
        const TNetTree t(Entries(listing));
        QCOMPARE(Drawn(t), drawn);
        QCOMPARE(t.Flat(), flat);
        QCOMPARE(int(t.Orphans()), orphans);
        // Every server once in the order, and a parent before each child.
        QCOMPARE(t.Order().size(), t.Size());
        // The order turned round: for each server its position, -1 if it was never placed. As the
        // sizes match, finding every server placed also rules out one placed twice.
        std::vector<int> at(t.Size(), -1);
        for (std::size_t i = 0; i < t.Order().size(); ++i)
            at[t.Order()[i]] = int(i);
        for (std::uint32_t i = 0; i < t.Size(); ++i) {
            QVERIFY(at[i] >= 0);
            // Roots have no parent, and kNone must not be used as an index into at.
            if (t.Parent(i) != TNetTree::kNone)
                QVERIFY(at[t.Parent(i)] < at[i]);
        }
    }

    // A hostile peer's longest chain, and a circle of the same length: no recursion, no
    // quadratic walk.
    void longChains_data() {
        QTest::addColumn<bool>("circle");
        QTest::newRow("chain") << false;
        QTest::newRow("circle") << true;
    }
    void longChains() {
        QFETCH(bool, circle);
        constexpr int n = 100000;
        std::vector<TLinkEntry> e(n);
        for (int i = 0; i < n; ++i) {
            e[i].Server = "s" + std::to_string(i);
            // The two shapes differ only in the uplink of s0: itself for the chain, the last
            // server for the circle. Cut at s0, the circle gives the same tree, with one orphan.
            e[i].Uplink = i == 0 ? (circle ? "s" + std::to_string(n - 1) : "s0")
                                 : "s" + std::to_string(i - 1);
            e[i].Hops = i;
        }
        const TNetTree t(std::move(e));
        QCOMPARE(t.Order().size(), std::size_t(n));
        QCOMPARE(t.Entry(t.Order().front()).Server, AnsiString("s0"));
        QCOMPARE(t.Depth(t.Find("s99999")), std::uint32_t(n - 1));
        QCOMPARE(int(t.Orphans()), circle ? 1 : 0);
        // The whole chain below s0 leaves as one group.
        std::vector<std::uint32_t> missing;
        // Server i stands at place i in the listing, so starting at 1 leaves s0 present as the
        // uplink the group left.
        for (std::uint32_t i = 1; i < n; ++i)
            missing.push_back(i);
        const std::vector<TSplitGroup> g = GroupSplits(t, missing);
        QCOMPARE(g.size(), std::size_t(1));
        // Behind leaves out the group's root: 99,999 servers are missing, s1 is the root, and
        // 99,998 are behind it.
        QCOMPARE(g[0].Behind(), std::size_t(n - 2));
        QCOMPARE(g[0].Uplink, AnsiString("s0"));
    }

    void groups_data() {
        QTest::addColumn<QStringList>("listing");
        QTest::addColumn<QStringList>("missing");
        QTest::addColumn<QString>("grouped");
        const QStringList tree{"hub hub 0", "m1 hub 1", "m2 hub 1", "a m2 2", "b m2 2",
                               "c a 3",     "d c 4",    "e m1 2",   "f m2 2", "g b 3"};
        // The servers of a group come in tree order, each parent followed by its whole branch, not
        // in the order they were reported missing.
        QTest::newRow("a mid-hub and everything behind it, listed in any order")
            << tree << QStringList{"g", "d", "m2", "c", "b", "a", "f"} << "m2<hub:m2,a,c,d,b,g,f";
        QTest::newRow("two separate leaves") << tree << QStringList{"e", "d"} << "e<m1:e d<c:d";
        // A group starts at a missing server whose uplink is still there. With m2 and b back, a
        // takes c and d along, while g forms its own group under b.
        QTest::newRow("a subtree back in pieces: what is still gone")
            << tree << QStringList{"a", "c", "d", "g"} << "a<m2:a,c,d g<b:g";
        // The hub has no parent in the tree, so the group's uplink is empty. Servers below it that
        // aren't missing, such as m2, stay out of the group.
        QTest::newRow("the root of the tree itself")
            << tree << QStringList{"hub", "m1"} << "hub<:hub,m1";
        QTest::newRow("none") << tree << QStringList{} << "";
    }
    void groups() {
        QFETCH(QStringList, listing);
        QFETCH(QStringList, missing);
        const TNetTree t(Entries(listing));
        // GroupSplits takes places in the listing, so each missing name has to be one the listing
        // contains.
        std::vector<std::uint32_t> at;
        for (const QString& m : missing)
            at.push_back(t.Find(m.toStdString()));
        QFETCH(QString, grouped);
        QCOMPARE(Grouped(t, GroupSplits(t, at)), grouped);
    }
};

// The tests need no GUI, so this main makes a QCoreApplication and runs without a display. The moc
// output is included below because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(tst_NetTree)
#include "tst_net_tree.moc"
