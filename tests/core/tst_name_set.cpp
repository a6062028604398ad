// The set of server names a comparison is made with: names as SameText tells them apart,
// whatever the letter case, duplicates or size of the listing.

#include "core/name_set.h"
#include "platform/report.h"
#include "support/long_listing.h"

#include <QtTest>

using namespace corvane;

namespace {

TStringList Names(const QStringList& l) {
    TStringList out;
    for (const QString& n : l)
        out.push_back(FromQ(n));
    return out;
}

QList<int> Places(const std::vector<std::uint32_t>& v) {
    return QList<int>(v.begin(), v.end());
}

} // namespace

class tst_NameSet : public QObject {
    Q_OBJECT

private slots:
    // A set of names, names looked up in it, and a listing marked against it.
    void lookUp_data() {
        QTest::addColumn<QStringList>("set");
        QTest::addColumn<int>("size");        // distinct names
        QTest::addColumn<QStringList>("in");  // each of these the set holds
        QTest::addColumn<QStringList>("out"); // none of these
        QTest::newRow("empty") << QStringList{} << 0 << QStringList{} << QStringList{"", "hub"};
        QTest::newRow("letter case is one name")
            << QStringList{"Hub.Test.Net", "HUB.test.net", "leaf"} << 2
            << QStringList{"hub.test.net", "HUB.TEST.NET", "LEAF"}
            << QStringList{"hub.test.ne", "hub.test.net.", "leaf1"};
        // Only ASCII letters fold; the bytes beside 'a'..'z' and 'A'..'Z' are their own.
        QTest::newRow("neighbours of the letters") << QStringList{"@", "[", "x^y_", "\xc3\xa9"} << 4
                                                   << QStringList{"@", "[", "X^Y_", "\xc3\xa9"}
                                                   << QStringList{"`", "{", "x~y\x7f", "\xc3\x89"};
        QTest::newRow("the empty name")
            << QStringList{"", "a"} << 2 << QStringList{"", "A"} << QStringList{" "};
        // Names that differ past the first eight bytes and in their last, short word.
        QTest::newRow("long names")
            << QStringList{"a.long.name.of.a.leaf.example.net", "a.long.name.of.a.leaf.example.ne"}
            << 2
            << QStringList{"A.LONG.NAME.OF.A.LEAF.EXAMPLE.NET", "a.long.name.of.a.leaf.EXAMPLE.NE"}
            << QStringList{"a.long.name.of.a.leaf.example.nex",
                           "a.long.name.of.b.leaf.example.net"};
        QTest::newRow("duplicates")
            << QStringList{"a", "A", "a", "b"} << 2 << QStringList{"a", "B"} << QStringList{"c"};
    }
    void lookUp() {
        QFETCH(QStringList, set);
        QFETCH(int, size);
        QFETCH(QStringList, in);
        QFETCH(QStringList, out);
        const TStringList names = Names(set);
        const TNameSet s(names);
        QCOMPARE(s.Size(), std::size_t(size));
        for (const QString& n : in)
            QVERIFY2(s.Contains(FromQ(n)), qPrintable(n));
        for (const QString& n : out)
            QVERIFY2(!s.Contains(FromQ(n)), qPrintable(n));
        // Lacking gives the places of the names not held, in order; Mark the others.
        const TStringList probe = Names(in + out);
        QList<int> lacking;
        for (qsizetype i = in.size(); i < in.size() + out.size(); ++i)
            lacking << int(i);
        QCOMPARE(Places(TNameSet(names).Lacking(probe)), lacking);
    }

    // Mark a second listing against the set: which of the set's names it holds.
    void marked_data() {
        QTest::addColumn<QStringList>("set");
        QTest::addColumn<QStringList>("marks");
        QTest::addColumn<QList<int>>("unmarked"); // places in set
        QTest::addColumn<int>("marked");          // distinct names marked
        QTest::newRow("none") << QStringList{"a", "b"} << QStringList{} << QList<int>{0, 1} << 0;
        QTest::newRow("all, other case")
            << QStringList{"a", "b"} << QStringList{"B", "A", "c"} << QList<int>{} << 2;
        QTest::newRow("a duplicate unmarked twice")
            << QStringList{"a", "b", "A"} << QStringList{"b"} << QList<int>{0, 2} << 1;
        QTest::newRow("marks start afresh")
            << QStringList{"a", "b"} << QStringList{"a"} << QList<int>{1} << 1;
    }
    void marked() {
        QFETCH(QStringList, set);
        QFETCH(QStringList, marks);
        QFETCH(QList<int>, unmarked);
        QFETCH(int, marked);
        const TStringList names = Names(set);
        TNameSet s(names);
        s.Mark(names); // a first marking that the second replaces
        s.Mark(Names(marks));
        QCOMPARE(Places(s.Unmarked(names)), unmarked);
        QCOMPARE(s.Marked(), std::size_t(marked));
    }

    // Names equal under SameText hash alike, and so land in one container slot.
    void hash_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::newRow("short") << "hub"
                               << "HuB";
        QTest::newRow("eight bytes") << "abcdefgh"
                                     << "ABCDEFGH";
        QTest::newRow("past eight") << "leaf.example.net"
                                    << "LEAF.EXAMPLE.NET";
        QTest::newRow("a whole alphabet") << "abcdefghijklmnopqrstuvwxyz"
                                          << "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    }
    void hash() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QCOMPARE(TNameHash{}(FromQ(a)), TNameHash{}(FromQ(b)));
        QVERIFY(TNameEqual{}(FromQ(a), FromQ(b)));
    }

    // A listing of 100,000 names, half of them held by a set of the other listing.
    void large() {
        const TStringList a = ListingNames(0, kLongListing);
        const TStringList b = ListingNames(kLongListing / 2, kLongListing);
        const TNameSet s(a);
        QCOMPARE(s.Size(), a.size());
        const std::vector<std::uint32_t> lacking = s.Lacking(b);
        QCOMPARE(lacking.size(), std::size_t(kLongListing / 2));
        QCOMPARE(lacking.front(), std::uint32_t(kLongListing / 2));
        QCOMPARE(b[lacking.front()], ListingNames(kLongListing, 1).front());
    }
};

QTEST_GUILESS_MAIN(tst_NameSet)
#include "tst_name_set.moc"
