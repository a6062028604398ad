// The Network map: rows made from a listing's tree and the servers split now, and the window
// following new listings without losing the rows the user opened or chose.

#include "core/net_tree.h"
#include "window/map/map_model.h"
#include "window/map/map_window.h"

#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTreeView>
#include <QtTest>

using namespace corvane;

namespace {

// "server uplink hops" a row.
TNetTree Tree(const QStringList& Rows) {
    std::vector<TLinkEntry> out;
    for (const QString& r : Rows)
        out.push_back(*ParseLinkEntry(
            (r + QStringLiteral(" info of ") + r.section(' ', 0, 0)).toStdString()));
    return TNetTree(std::move(out));
}

TMapSplit Split(const char* Server, const char* Uplink, QDateTime At) {
    return {TLinkEntry{Server, Uplink, 2, "gone server"}, At};
}

// The rows below Parent, each as "server" or "server (split)", children in brackets.
QString Drawn(const QAbstractItemModel& M, const QModelIndex& Parent = {}) {
    QStringList out;
    for (int r = 0; r < M.rowCount(Parent); ++r) {
        const QModelIndex i = M.index(r, 0, Parent);
        QString s = i.data().toString();
        if (i.data(TMapModel::SplitRole).toBool())
            s += QStringLiteral(" (split)");
        if (M.rowCount(i) > 0)
            s += QLatin1Char('[') + Drawn(M, i) + QLatin1Char(']');
        out << s;
    }
    return out.join(QLatin1Char(' '));
}

const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
const QStringList kFull{"hub hub 0", "m1 hub 1", "m2 hub 1", "a m2 2", "b m2 2", "e m1 2"};
const QStringList kLess{"hub hub 0", "m1 hub 1", "e m1 2"};

} // namespace

class tst_Map : public QObject {
    Q_OBJECT

private slots:
    void rows_data() {
        QTest::addColumn<QStringList>("listing");
        QTest::addColumn<bool>("withSplits");
        QTest::addColumn<QString>("drawn");
        QTest::newRow("the tree") << kFull << false << "hub[m1[e] m2[a b]]";
        QTest::newRow("a part that left, greyed under its uplink")
            << kLess << true << "hub[m1[e] m2 (split)[a (split) b (split)]]";
        QTest::newRow("flattened: every server a top row")
            << QStringList{"hub hub 0", "a hub 1", "b hub 2"} << false << "a b hub";
    }
    void rows() {
        QFETCH(QStringList, listing);
        QFETCH(bool, withSplits);
        QFETCH(QString, drawn);
        TMapModel m;
        std::vector<TMapSplit> splits;
        if (withSplits)
            splits = {Split("b", "m2", kNow.addSecs(-75)), Split("m2", "hub", kNow.addSecs(-75)),
                      Split("a", "m2", kNow.addSecs(-75))};
        m.SetNetwork(Tree(listing), splits, kNow);
        QCOMPARE(Drawn(m), drawn);
        if (!withSplits)
            return;
        const QModelIndex m2 = m.Find(QStringLiteral("split:M2"));
        QVERIFY(m2.isValid());
        QCOMPARE(m2.siblingAtColumn(TMapModel::GoneColumn).data().toString(),
                 QStringLiteral("left %1, gone 1 min 15 s")
                     .arg(kNow.addSecs(-75).toLocalTime().toString(QStringLiteral("HH:mm:ss"))));
        QCOMPARE(m2.data(Qt::ForegroundRole),
                 QVariant(QApplication::palette().brush(QPalette::Disabled, QPalette::Text)));
        QVERIFY(!m.Find(QStringLiteral("M1")).data(Qt::ForegroundRole).isValid());
    }

    // Uplinks a peer wrote: splits whose uplinks run in a circle still get rows.
    void splitsInACircle() {
        TMapModel m;
        m.SetNetwork(Tree({"hub hub 0"}),
                     {Split("x", "y", kNow), Split("y", "x", kNow), Split("z", "gone", kNow)},
                     kNow);
        QCOMPARE(m.Splits(), 3);
        QVERIFY(m.Find(QStringLiteral("split:X")).isValid());
        QVERIFY(m.Find(QStringLiteral("split:Y")).isValid());
        QCOMPARE(m.Find(QStringLiteral("split:Z")).parent(), QModelIndex());
    }

    // The view across listings: a row the user closed stays closed, one opened stays open, the
    // selection stays on its server, and a part that left opens to show its servers.
    void followsListings() {
        TMapWindow w;
        w.resize(500, 400);
        w.show();
        w.SetNetwork(Tree(kFull), {}, kNow);
        const auto row = [&w](const char* Key) { return w.Model->Find(QString::fromLatin1(Key)); };
        QVERIFY(w.Tree->isExpanded(row("M2")));
        // The chosen row is then hidden in the row closed after it.
        w.Tree->selectionModel()->setCurrentIndex(row("E"), QItemSelectionModel::ClearAndSelect |
                                                                QItemSelectionModel::Rows);
        w.Tree->collapse(row("M1"));

        w.SetNetwork(Tree(kLess), {Split("m2", "hub", kNow), Split("a", "m2", kNow)}, kNow);
        QVERIFY(!w.Tree->isExpanded(row("M1")));
        QVERIFY(w.Tree->isExpanded(row("HUB")));
        QVERIFY(w.Tree->isExpanded(row("split:M2")));
        QCOMPARE(w.Tree->currentIndex().data().toString(), QStringLiteral("e"));
        QCOMPARE(w.Tree->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(w.Summary->text(), QStringLiteral("3 servers · 2 split"));

        w.SetNetwork(Tree({"hub hub 0", "a hub 1", "b hub 2"}), {}, kNow);
        QVERIFY(w.Summary->text().contains(QStringLiteral("flattens its links")));
    }
};

QTEST_MAIN(tst_Map)
#include "tst_map.moc"
