// The History window over a real history file: newest first, durations, the filter, the
// timeline's span, what another watch writes meanwhile, the export; the main window's Ctrl+H;
// and the rows one scripted watch leaves, kept by the window and by the headless watch alike.

#include "history/history.h"
#include "history/splits.h"
#include "support/main_window.h"
#include "support/program_environment.h"
#include "window/history/history_model.h"
#include "window/history/timeline.h"
#include "window/history/uHistory.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTableView>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QtTest>
#include <csignal>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Writes history through THistory and reads it back through the window's model, its timeline, the
// export or plain SQL. Tests with fixed data share one moment, kNow: WriteHistory dates each split
// back from it and open() gives it to the window as its Clock, so durations and spans come out the
// same on each run. init() makes a fresh folder, and path() names the history file inside it. The
// tests that run a scripted server set no clock, so there the stored times are checked as a range
// and not as exact values.
constexpr qint64 kNow = 1766400000;

// The times are distances back from kNow, so a larger number is earlier. {600, 540} is found at
// kNow - 600 and over at kNow - 540, and so lasted 60 s.
struct Split {
    const char* network;
    const char* server;
    qint64 found; // seconds before kNow
    qint64 over;  // seconds before kNow; -1 while it lasts
};

// Written as a watch would, oldest first.
void WriteHistory(const QString& path, const std::vector<Split>& splits) {
    THistory history(path);
    qint64 now = 0;
    history.Clock = [&now] { return now; };
    for (const Split& s : splits) {
        history.Started(s.network);
        now = kNow - s.found;
        history.Line(TWatchLine::SplitFound(s.server));
        if (s.over >= 0) {
            now = kNow - s.over;
            history.Line(TWatchLine::SplitOver(s.server, std::chrono::seconds(0)));
        }
    }
    QVERIFY(history.Flush());
}

// Goes through DisplayRole, so the tests compare the text a user sees, in the model's own row
// order.
QStringList Column(const THistoryModel& model, int column) {
    QStringList out;
    for (int r = 0; r < model.rowCount(); ++r)
        out << model.data(model.index(r, column), Qt::DisplayRole).toString();
    return out;
}

// "leaf1.one:2" means that two splits of leaf1.one share one row of the timeline.
QStringList TimelineServers(const THistoryTimeline& t) {
    QStringList out;
    for (const auto& row : t.Rows())
        out << row.Server + ":" + QString::number(row.Bars.size());
    return out;
}

// Each row of a table as "column|column|...", NULL as "-".
QStringList Rows(const QString& path, const QString& sql) {
    QStringList out;
    {
        // A connection name of its own keeps this reader apart from Qt's default connection.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "test-rows");
        db.setDatabaseName(path);
        // A failure comes back as a row of text, so the caller's QCOMPARE prints the cause and
        // does not mistake it for an empty table.
        if (!db.open())
            return {"cannot open"};
        QSqlQuery q(db);
        if (!q.exec(sql))
            return {"cannot read"};
        while (q.next()) {
            QStringList cells;
            // NULL is tested before toString, which would turn it into the same empty string as an
            // empty text.
            for (int i = 0; i < q.record().count(); ++i)
                cells << (q.value(i).isNull() ? QString("-") : q.value(i).toString());
            out << cells.join('|');
        }
    }
    // Qt wants no QSqlDatabase or QSqlQuery of a connection left when it is removed, so db and q
    // live in the block above and are gone by now.
    QSqlDatabase::removeDatabase("test-rows");
    return out;
}

// A history of n splits put in by one statement, one a minute back from kNow, of 300
// servers on 3 networks, every hundredth still split; two share each time.
void FillHistory(const QString& path, int n) {
    WriteHistory(path, {});
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "test-fill");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY2(q.exec(QString("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                                "WHERE i < %1) INSERT INTO splits (network, server, found_at, "
                                "over_at) SELECT 'irc' || (i %% 3) || '.net', 'leaf' || (i %% 300) "
                                "|| '.net', %2 - (i / 2) * 60, CASE WHEN i %% 100 != 0 THEN %2 - "
                                "(i / 2) * 60 + 30 END FROM n")
                            .replace("%%", "%")
                            .arg(n - 1)
                            .arg(kNow)),
                 qPrintable(q.lastError().text()));
    }
    QSqlDatabase::removeDatabase("test-fill");
}

// The ages fall on different sides of the spans: 8 days lies outside the week, 5 hours inside the
// day but outside the hour, 1800 s and 600 s inside the hour. leaf1.one comes twice so that a
// timeline row can hold two bars, and two networks give the filter something to drop.
const std::vector<Split> kSplits{
    {"irc.one", "leaf1.one", 8 * 86400, 8 * 86400 - 60}, // last week: over after 1 min
    {"irc.one", "leaf2.one", 5 * 3600, 5 * 3600 - 192},  // today: 3 min 12 s
    {"irc.two", "hub.two", 1800, -1},                    // this hour, still split
    {"irc.one", "leaf1.one", 600, 540},                  // this hour: 1 min
};

} // namespace

class tst_HistoryWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // The corvane folder is not there in a fresh m_dir. THistory makes it when it writes, while
    // damagedHistoryInTheList, which writes the file by hand, has to make it first.
    QString path() const { return m_dir->filePath("corvane/history.sqlite3"); }

    // The clock is fixed before the span is set, so the span is applied with kNow already in
    // place. Starting from All keeps the tests independent of the window's default span.
    std::unique_ptr<THistoryWindow> open() {
        auto w = std::make_unique<THistoryWindow>(path());
        w->Clock = [] { return kNow; };
        w->SetSpan(THistoryWindow::All);
        return w;
    }

    // The headless program with its data and config in data, on a scripted server, run
    // through script after its first LINKS and stopped by SIGTERM.
    static bool runHeadless(const QTemporaryDir& data, const QStringList& options,
                            const std::function<bool(ScriptedIrcServer&)>& script) {
        // Declared before p, so it outlives the child: when a step fails and the function returns
        // early, the QProcess destructor kills the program while its server still exists.
        ScriptedIrcServer irc;
        QProcess p;
        p.setProcessEnvironment(ProgramEnvironment(data.filePath("config"), data.path()));
        p.start(CORVANE_BINARY, QStringList{"--headless", "--server", "127.0.0.1", "--port",
                                            QString::number(irc.port()), "--ident-port", "0"} +
                                    options);
        // USER and NICK, then the first LINKS.
        if (!irc.waitForClient(10000) || irc.nextLine(5000).isNull() ||
            irc.nextLine(5000).isNull() || !irc.expectLine("LINKS") || !script(irc))
            return false;
        // A process that SIGTERM simply kills is reported by QProcess as CrashExit, so NormalExit
        // with code 0 shows that the program caught the signal and ended by itself.
        return ::kill(pid_t(p.processId()), SIGTERM) == 0 && p.waitForFinished(10000) &&
               p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

private slots:
    void initTestCase() { SocketStartup(); }
    // Runs before each test function and each data row. Replacing m_dir deletes the previous
    // folder, so no row sees the file of another.
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    void tableNewestFirst() {
        WriteHistory(path(), kSplits);
        const auto w = open();
        const THistoryModel& m = *w->Model;
        // WriteHistory goes oldest first, so the expected columns are kSplits read backwards. The
        // 192 s of leaf2.one show as "3 min 12 s", while an even 60 s shows as "1 min" without
        // seconds.
        QCOMPARE(Column(m, THistoryModel::Server),
                 (QStringList{"leaf1.one", "hub.two", "leaf2.one", "leaf1.one"}));
        QCOMPARE(Column(m, THistoryModel::Network),
                 (QStringList{"irc.one", "irc.two", "irc.one", "irc.one"}));
        QCOMPARE(Column(m, THistoryModel::Duration),
                 (QStringList{"1 min", "still split", "3 min 12 s", "1 min"}));
        // The expected text is made with LocalTimeText as well, so the test holds in whatever time
        // zone it runs.
        QCOMPARE(Column(m, THistoryModel::Found)[1], LocalTimeText(kNow - 1800));
        QCOMPARE(Column(m, THistoryModel::Over)[1], QString());
        QCOMPARE(Column(m, THistoryModel::Over)[2], LocalTimeText(kNow - 5 * 3600 + 192));
        QCOMPARE(w->Summary->text(), QString("4 splits, 1 still split"));
    }

    // The span narrows the timeline, the filter the table and the timeline.
    void spanAndFilter_data() {
        QTest::addColumn<int>("span");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("timeline"); // server:bars
        QTest::addColumn<int>("rows");
        QTest::newRow("all") << int(THistoryWindow::All) << ""
                             << QStringList{"hub.two:1", "leaf1.one:2", "leaf2.one:1"} << 4;
        // The rows column stays at 4, since a span leaves the table alone. leaf1.one drops to one
        // bar because its other split is 8 days old.
        QTest::newRow("last hour")
            << int(THistoryWindow::LastHour) << "" << QStringList{"hub.two:1", "leaf1.one:1"} << 4;
        QTest::newRow("last day") << int(THistoryWindow::LastDay) << ""
                                  << QStringList{"hub.two:1", "leaf1.one:1", "leaf2.one:1"} << 4;
        // Upper case shows that the filter ignores case and looks at the network too. The table
        // keeps the three irc.one rows, but the timeline loses the one from 8 days ago.
        QTest::newRow("last week, by network") << int(THistoryWindow::LastWeek) << "IRC.ONE"
                                               << QStringList{"leaf1.one:1", "leaf2.one:1"} << 3;
        QTest::newRow("by server")
            << int(THistoryWindow::All) << "leaf1" << QStringList{"leaf1.one:2"} << 2;
        QTest::newRow("nothing matches")
            << int(THistoryWindow::All) << "nowhere" << QStringList{} << 0;
    }

    void spanAndFilter() {
        QFETCH(int, span);
        QFETCH(QString, filter);
        QFETCH(QStringList, timeline);
        QFETCH(int, rows);
        WriteHistory(path(), kSplits);
        const auto w = open();
        w->SetSpan(THistoryWindow::TSpan(span));
        // The checks follow without a wait, so the filter has to be applied within setText.
        w->FilterEdit->setText(filter);
        QCOMPARE(TimelineServers(*w->Timeline), timeline);
        QCOMPARE(w->Model->rowCount(), rows);
        // The timeline's area stays as tall as its rows, however many the filter leaves.
        const auto* scroll = w->findChild<QScrollArea*>();
        QVERIFY(scroll);
        QCOMPARE(scroll->maximumHeight(),
                 w->Timeline->sizeHint().height() + 2 * scroll->frameWidth());
        // The still split bar reaches now; the others end when they were over.
        for (const auto& row : w->Timeline->Rows()) {
            // Holds both ways: a bar that ends at kNow must be marked as lasting, and one that
            // ended earlier must not. The later bar of leaf1.one ends at kNow - 540, so its Lasts
            // is false.
            for (const auto& bar : row.Bars)
                QCOMPARE(bar.To == kNow, bar.Lasts);
        }
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->grab(); // paints the timeline over what it holds
    }

    // Over a history of many pages the table reads the page a row is on as it is asked for:
    // every row as the file has it, newest first, the filter's too, while the window holds a
    // few pages and the span's rows only.
    void pagesAsTheViewNeedsThem_data() {
        QTest::addColumn<QString>("filter");
        QTest::newRow("every row") << "";
        QTest::newRow("one server of 300") << "LEAF17.net";
        QTest::newRow("one network of 3") << "irc2";
    }

    void pagesAsTheViewNeedsThem() {
        QFETCH(QString, filter);
        constexpr int kRows = 30000;
        FillHistory(path(), kRows);
        // The test's now from the first look: the span it opens on depends on it.
        auto w = std::make_unique<THistoryWindow>(path(), nullptr, [] { return kNow; });
        w->SetSpan(THistoryWindow::LastHour);
        w->FilterEdit->setText(filter);
        QTRY_VERIFY_WITH_TIMEOUT(!w->Model->Loading(), 20000);
        QString where;
        if (!filter.isEmpty())
            where = QString("WHERE instr(lower(server), lower('%1')) OR instr(lower(network), "
                            "lower('%1'))")
                        .arg(filter);
        const QStringList expected = Rows(path(), "SELECT id, found_at, over_at FROM splits " +
                                                      where + " ORDER BY found_at DESC, id DESC");
        QCOMPARE(w->Model->rowCount(), expected.size());
        // What the timeline needs: the rows still split or over within the last hour.
        qsizetype spanRows = 0, lasting = 0;
        for (const QString& row : expected) {
            const QString over = row.section('|', 2);
            lasting += over == "-" ? 1 : 0;
            spanRows += over == "-" || over.toLongLong() >= kNow - 3600 ? 1 : 0;
        }
        const std::size_t bound =
            THistoryModel::kCachedPages * THistoryModel::kPageRows + std::size_t(spanRows);
        // From the last row up, then down again: pages leave the cache and come back.
        for (const bool up : {true, false}) {
            QStringList got(w->Model->rowCount());
            for (int i = 0; i < w->Model->rowCount(); ++i) {
                const int row = up ? w->Model->rowCount() - 1 - i : i;
                const TSplitRow r = w->Model->Row(row);
                got[row] = QString("%1|%2|%3")
                               .arg(r.Id)
                               .arg(r.FoundAt)
                               .arg(r.OverAt ? QString::number(*r.OverAt) : QString("-"));
                QVERIFY(w->Model->HeldRows() <= bound);
            }
            QCOMPARE(got, expected);
        }
        QCOMPARE(w->Model->Lasting(), int(lasting));
    }

    // What another watch writes shows at the next look, the newest on top, an over in place.
    void followsOtherWriters() {
        WriteHistory(path(), {{"irc.one", "a.one", 600, -1}});
        const auto w = open();
        QCOMPARE(Column(*w->Model, THistoryModel::Duration), QStringList{"still split"});
        {
            THistory other(path());
            qint64 now = kNow - 500;
            other.Clock = [&now] { return now; };
            other.Started("irc.one");
            other.Line(TWatchLine::SplitFound("b.one"));
            QVERIFY(other.Flush());
            w->Refresh();
            QCOMPARE(Column(*w->Model, THistoryModel::Server), (QStringList{"b.one", "a.one"}));
            now = kNow - 300;
            other.Line(TWatchLine::SplitOver("b.one", std::chrono::seconds(200)));
            QVERIFY(other.Flush());
        }
        // The first row stays open: its watch is not the one that saw b.one back.
        QTRY_COMPARE_WITH_TIMEOUT(Column(*w->Model, THistoryModel::Duration),
                                  (QStringList{"3 min 20 s", "still split"}), 5000);
    }

    // A split seen by the count alone shows as such, one its watch stopped during shows its
    // end as unknown (not as still split), until a later watch closes it.
    void countedAndUnknownSplits() {
        {
            THistory history(path());
            qint64 now = kNow - 900;
            history.Clock = [&now] { return now; };
            history.Started("irc.one:6667");
            history.Line(TWatchLine::ServersLost(1, TLostWhy::NotYetListed));
            now = kNow - 880;
            history.Line(TWatchLine::ServersBack(1));
            now = kNow - 600;
            history.Line(TWatchLine::SplitFound("leaf1.one"));
            now = kNow - 500;
            history.Stopped();
            QVERIFY(history.Flush());
        }
        const auto w = open();
        QCOMPARE(Column(*w->Model, THistoryModel::Server),
                 (QStringList{"leaf1.one", "1 server (name not seen)"}));
        QCOMPARE(Column(*w->Model, THistoryModel::Over),
                 (QStringList{"unknown", LocalTimeText(kNow - 880)}));
        QCOMPARE(Column(*w->Model, THistoryModel::Duration), (QStringList{"unknown", "20 s"}));
        QCOMPARE(w->Summary->text(), QString("2 splits"));
        QCOMPARE(TimelineServers(*w->Timeline),
                 (QStringList{"1 server (name not seen):1", "leaf1.one:1"}));
        // An end its watch did not see: the bar ends at the stop, not now, and is not one
        // of a split that lasts.
        const auto leafBar = [&] { return w->Timeline->Rows().back().Bars.front(); };
        QCOMPARE(leafBar().To, kNow - 500);
        QVERIFY(leafBar().Unknown && !leafBar().Lasts);
        {
            THistory next(path());
            qint64 now = kNow - 100;
            next.Clock = [&now] { return now; };
            next.Started("irc.one:6667");
            // Its watch tells the split over, from the times kept, at the listing that has it.
            const auto at = [](qint64 t) { return TWallTime(std::chrono::seconds(t)); };
            next.Line(TWatchLine::SplitOver(
                "leaf1.one", {at(kNow - 600), at(kNow - 600), at(kNow - 500), at(kNow - 100)}));
            QVERIFY(next.Flush());
        }
        w->Refresh();
        QCOMPARE(Column(*w->Model, THistoryModel::Over)[0], LocalTimeText(kNow - 100));
        QCOMPARE(leafBar().To, kNow - 100);
        QVERIFY(!leafBar().Unknown && !leafBar().Lasts);
        // From the stop to the listing that had it again.
        QCOMPARE(Column(*w->Model, THistoryModel::Duration)[0], QString("1 min 40 s"
                                                                        "\u2013"
                                                                        "8 min 20 s"));
    }

    void exportBySuffix_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("json");
        QTest::newRow("csv") << "out.csv" << false;
        QTest::newRow("json") << "out.json" << true;
        // The suffix is compared without regard to case, and one that is not known, such as .txt,
        // gives CSV.
        QTest::newRow("JSON") << "OUT.JSON" << true;
        QTest::newRow("other") << "out.txt" << false;
    }

    // The rows shown, as the filter leaves them.
    void exportBySuffix() {
        QFETCH(QString, name);
        QFETCH(bool, json);
        WriteHistory(path(), kSplits);
        const auto w = open();
        w->FilterEdit->setText("irc.two");
        const QString file = m_dir->filePath(name);
        w->ExportTo(file);
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        const std::vector<TSplitRow> shown = w->Model->ShownRows();
        QCOMPARE(shown.size(), std::size_t(1));
        // The expected bytes come from the same two functions the formats are named for, so this
        // checks which rows and which format were chosen, not the format itself.
        QCOMPARE(bytes, json ? SplitsJson(shown) : SplitsCsv(shown));
        QCOMPARE(json, bytes.startsWith('['));
        // A file that cannot be created makes ExportTo throw, and missing folders are not made for
        // it.
        QVERIFY_THROWS_EXCEPTION(Exception, w->ExportTo(m_dir->filePath("no/such/folder/x.csv")));
    }

    void missingFileIsEmpty() {
        const auto w = open();
        QCOMPARE(w->Model->rowCount(), 0);
        QCOMPARE(w->Summary->text(), QString("No splits recorded yet"));
        QVERIFY(!QFileInfo::exists(path()));
        // A filter that matches nothing is another story than an empty history.
        w->FilterEdit->setText("leaf");
        QCOMPARE(w->Summary->text(), QString("0 splits"));
    }

    // The span Newest shows: a little before the newest split, back over the older ones that
    // leave it a readable share; never past now.
    void fitSpan_data() {
        QTest::addColumn<QList<qint64>>("splits"); // found, over (-1: lasts), before now
        QTest::addColumn<qint64>("from");          // before now
        QTest::addColumn<qint64>("to");
        QTest::newRow("none: the last hour") << QList<qint64>{} << qint64(3600) << qint64(0);
        QTest::newRow("one of 10 s") << QList<qint64>{110, 100} << qint64(155) << qint64(95);
        QTest::newRow("one that lasts") << QList<qint64>{30, -1} << qint64(60) << qint64(0);
        QTest::newRow("three of 10 s, 100 s apart")
            << QList<qint64>{300, 290, 200, 190, 100, 90} << qint64(321) << qint64(69);
        QTest::newRow("one of 10 s, one a day older")
            << QList<qint64>{86500, 86490, 110, 100} << qint64(155) << qint64(95);
    }
    void fitSpan() {
        QFETCH(QList<qint64>, splits);
        QFETCH(qint64, from);
        QFETCH(qint64, to);
        std::vector<TSplitRow> rows;
        for (qsizetype i = 0; i + 1 < splits.size(); i += 2) {
            TSplitRow r;
            r.Network = "irc.test";
            r.Server = "leaf.test";
            r.FoundAt = kNow - splits[i];
            if (splits[i + 1] >= 0)
                r.OverAt = kNow - splits[i + 1];
            rows.push_back(r);
        }
        const auto [gotFrom, gotTo] = THistoryWindow::FitSpan(rows, kNow);
        QCOMPARE(kNow - gotFrom, from);
        QCOMPARE(kNow - gotTo, to);
    }

    // A few 10-second splits: the window opens on a span that draws them wide enough to see
    // (a day draws each as a sliver), and the timeline zooms about the time under the wheel.
    void defaultSpanShowsTheNewest() {
        WriteHistory(path(), {{"irc.one", "leaf1.one", 7200, 7190},
                              {"irc.one", "leaf2.one", 600, 590},
                              {"irc.one", "leaf1.one", 400, 390},
                              {"irc.one", "leaf2.one", 200, 190}});
        THistoryWindow w(path(), nullptr, [] { return kNow; });
        QCOMPARE(w.SpanBox->currentData().toInt(), int(THistoryWindow::Newest));
        QCOMPARE(w.SpanBox->currentIndex(), 0);
        w.resize(760, 520);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const auto widths = [&] {
            QList<int> out;
            for (const auto& row : w.Timeline->Rows())
                for (const auto& bar : row.Bars)
                    out << w.Timeline->BarWidth(bar);
            return out;
        };
        QCOMPARE(TimelineServers(*w.Timeline), (QStringList{"leaf1.one:1", "leaf2.one:1"}));
        for (const int px : widths())
            QVERIFY2(px >= 8, qPrintable(QString::number(px)));
        w.SetSpan(THistoryWindow::LastDay);
        for (const int px : widths())
            QVERIFY2(px <= 2, qPrintable(QString::number(px)));

        // Ctrl and the wheel: the time under the pointer stays put, the span narrows.
        w.SetSpan(THistoryWindow::Newest);
        const qint64 from = w.Timeline->From(), to = w.Timeline->To();
        const QPoint at(w.Timeline->width() - 10, 5);
        QWheelEvent in(at, w.Timeline->mapToGlobal(at), {}, {0, 240}, Qt::NoButton,
                       Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w.Timeline, &in);
        const qint64 narrower = w.Timeline->To() - w.Timeline->From();
        QVERIFY2(narrower < (to - from) / 2 && narrower > (to - from) / 3,
                 qPrintable(QString::number(narrower)));
        QVERIFY(w.Timeline->To() >= to - 2); // at the right end, the end stays
        // Out again as far as it goes: the whole span, not more.
        for (int i = 0; i < 5; ++i)
            QTest::mouseClick(w.ZoomOutButton, Qt::LeftButton);
        QCOMPARE(w.Timeline->From(), from);
        QCOMPARE(w.Timeline->To(), to);
        QTest::mouseClick(w.ZoomInButton, Qt::LeftButton);
        QVERIFY(w.Timeline->To() - w.Timeline->From() < to - from);
        // Another span shows it whole.
        w.SetSpan(THistoryWindow::LastHour);
        QCOMPARE(w.Timeline->To() - w.Timeline->From(), qint64(3600));
    }

    // At the window's first size the timeline's rows are whole with no scroll bar while they
    // fit in half the room, and scroll past that; the axis's labels are whole either way, at
    // the grid lines' places.
    void timelineAtTheFirstSize_data() {
        QTest::addColumn<int>("servers");
        QTest::addColumn<bool>("scrolls");
        QTest::newRow("one") << 1 << false;
        QTest::newRow("three") << 3 << false;
        QTest::newRow("forty") << 40 << true;
    }

    void timelineAtTheFirstSize() {
        QFETCH(int, servers);
        QFETCH(bool, scrolls);
        std::vector<std::string> names;
        for (int i = 0; i < servers; ++i)
            names.push_back("leaf" + std::to_string(i) + ".one");
        std::vector<Split> splits;
        for (int i = 0; i < servers; ++i)
            splits.push_back(
                {"irc.one", names[std::size_t(i)].c_str(), 600 - 10 * i, 590 - 10 * i});
        WriteHistory(path(), splits);
        THistoryWindow w(path(), nullptr, [] { return kNow; });
        w.SetSpan(THistoryWindow::All);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.size(), QSize(760, 520));
        QCOMPARE(int(w.Timeline->Rows().size()), servers);
        const auto* scroll = w.findChild<QScrollArea*>();
        QVERIFY(scroll);
        QCOMPARE(scroll->verticalScrollBar()->isVisible(), scrolls);
        QCOMPARE(scroll->verticalScrollBar()->value(), 0); // from the first row
        if (!scrolls)
            QVERIFY(scroll->viewport()->height() >= w.Timeline->sizeHint().height());
        // Rows past the room scroll in half of it; the table keeps the rest.
        QVERIFY(w.Table->height() >= scroll->height());
        QCOMPARE(w.Axis->height(), w.Axis->sizeHint().height());
        const std::vector<QRect> labels = w.Axis->LabelRects();
        QVERIFY(labels.size() >= 2);
        const std::vector<THistoryTimeline::TTick> ticks = w.Timeline->Ticks();
        for (std::size_t i = 0; i < labels.size(); ++i) {
            QVERIFY2((QRegion(labels[i]) - w.Axis->visibleRegion()).isEmpty(),
                     qPrintable(ticks[i].Label));
            // Across its grid line, unless pushed in from an end of the bars' area.
            const int line = w.Timeline->mapTo(&w, QPoint(w.Timeline->XOf(ticks[i].At), 0)).x() -
                             w.Axis->mapTo(&w, QPoint(0, 0)).x();
            const bool pushed = labels[i].left() == w.Timeline->PlotLeft() ||
                                labels[i].right() + 1 == w.Timeline->PlotRight();
            QVERIFY2(pushed || (labels[i].left() <= line && line <= labels[i].right()),
                     qPrintable(ticks[i].Label));
        }
        if (scrolls) {
            // The user may give the rows more room: the handle stays where it was dragged.
            auto* split = w.findChild<QSplitter*>();
            QVERIFY(split);
            QSplitterHandle* handle = split->handle(1);
            const QPoint middle = handle->rect().center();
            const int before = split->sizes().front();
            QTest::mousePress(handle, Qt::LeftButton, {}, middle);
            QTest::mouseMove(handle, middle + QPoint(0, 60));
            QTest::mouseRelease(handle, Qt::LeftButton, {}, middle + QPoint(0, 60));
            const int dragged = split->sizes().front();
            QVERIFY(dragged > before);
            WriteHistory(path(), {{"irc.one", "new.one", 40, 30}});
            w.Refresh();
            QCOMPARE(int(w.Timeline->Rows().size()), servers + 1);
            QCOMPARE(split->sizes().front(), dragged);
            return;
        }
        // Two servers more split while it is open: their rows get their room too.
        WriteHistory(path(), {{"irc.one", "new1.one", 100, 90}, {"irc.one", "new2.one", 50, -1}});
        w.Refresh();
        QCOMPARE(int(w.Timeline->Rows().size()), servers + 2);
        QTRY_VERIFY(!scroll->verticalScrollBar()->isVisible());
        QVERIFY(scroll->viewport()->height() >= w.Timeline->sizeHint().height());
    }

    // One scripted watch: a split, it over, another split; then Stop. The main window and the
    // headless watch keep the same rows and events.
    void windowAndHeadlessKeepTheSame() {
        const auto script = [](ScriptedIrcServer& irc) {
            irc.send(":hub.test 001 Pelmor :Welcome\r\n");
            for (const QList<QByteArray>& listing :
                 QList<QList<QByteArray>>{{"hub.test", "leaf1.test", "leaf2.test"},
                                          {"hub.test", "leaf2.test"},
                                          {"hub.test", "leaf1.test", "leaf2.test"},
                                          {"hub.test", "leaf1.test"}}) {
                irc.sendLinks("Pelmor", listing);
                if (!irc.expectLine("LINKS", 5000))
                    return false;
            }
            return true;
        };
        // The port is the scripted server's own, another each run.
        const QString kRows = "SELECT substr(network, 1, 10) || '*', server, over_at IS NULL, "
                              "over_at - found_at BETWEEN 0 AND 10 FROM splits ORDER BY id";
        const QString kEvents =
            "SELECT substr(network, 1, 10) || '*', kind FROM events ORDER BY id";

        // The window.
        QStringList windowRows, windowEvents;
        {
            ScriptedIrcServer irc;
            QStringList errors;
            OpenWindowOn(irc, errors);
            Main->KeepHistory(path());
            QVERIFY(StartWatch(irc));
            QVERIFY(script(irc));
            QTest::mouseClick(Main->Button1, Qt::LeftButton);
            QVERIFY(Main->History()->Flush());
            windowRows = Rows(path(), kRows);
            windowEvents = Rows(path(), kEvents);

            // Ctrl+H shows them.
            QVERIFY(Main->HistoryAction->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_H));
            QVERIFY(Main->actions().contains(Main->HistoryAction));
            QVERIFY(QTest::qWaitForWindowActive(Main));
            QTest::keyClick(Main, Qt::Key_H, Qt::ControlModifier);
            QTRY_VERIFY(Main->HistoryWindow() && Main->HistoryWindow()->isVisible());
            QCOMPARE(Column(*Main->HistoryWindow()->Model, THistoryModel::Server),
                     (QStringList{"leaf2.test", "leaf1.test"}));
            CloseWindow();
            QVERIFY(errors.isEmpty());
        }
        // The server names no network: the address is its name.
        QCOMPARE(windowRows,
                 (QStringList{"127.0.0.1:*|leaf1.test|0|1", "127.0.0.1:*|leaf2.test|1|-"}));
        QCOMPARE(windowEvents, (QStringList{"127.0.0.1:*|start", "127.0.0.1:*|stop"}));

        // The headless watch, stopped by SIGTERM.
        QTemporaryDir data;
        QVERIFY(runHeadless(data, {}, script));
        const QString headlessPath = data.filePath("corvane/history.sqlite3");
        QCOMPARE(Rows(headlessPath, kRows), windowRows);
        QCOMPARE(Rows(headlessPath, kEvents), windowEvents);
    }

    // --no-history: the same watch leaves no file behind.
    void noHistory() {
        QTemporaryDir data;
        QVERIFY(runHeadless(data, {"--no-history"}, [](ScriptedIrcServer& irc) {
            irc.sendLinks("Pelmor", {"a", "b"});
            if (!irc.expectLine("LINKS", 5000))
                return false;
            irc.sendLinks("Pelmor", {"a"});
            return irc.expectLine("LINKS", 5000);
        }));
        // config is the folder handed to ProgramEnvironment. A kept history would put a corvane
        // folder beside it, since the script does contain a split to record.
        QCOMPARE(QDir(data.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{"config"});
    }

    // A damaged history is said once in the message list, and the watch goes on.
    void damagedHistoryInTheList() {
        QDir().mkpath(QFileInfo(path()).absolutePath());
        QFile f(path());
        QVERIFY(f.open(QIODevice::WriteOnly));
        // An empty file would not do, because SQLite takes it for a new database. These 3400 bytes
        // start with something other than SQLite's header and so are refused.
        f.write(QByteArray("no database here\n").repeated(200));
        f.close();
        ScriptedIrcServer irc;
        QStringList errors;
        OpenWindowOn(irc, errors);
        Main->KeepHistory(path());
        QVERIFY(StartWatch(irc));
        QTRY_COMPARE(ListLines().size(), 1);
        QVERIFY2(ListLines()[0].startsWith("History damaged (file is not a database): set "
                                           "aside as " +
                                           path() + ".damaged-"),
                 qPrintable(ListLines()[0]));
        irc.sendLinks("Pelmor", {"a", "b"});
        QVERIFY(irc.expectLine("LINKS", 5000));
        irc.sendLinks("Pelmor", {"a"});
        QTRY_COMPARE(ListLines().size(), 2);
        QCOMPARE(ListLines()[1], QString("Split found : b"));
        // Flush and processEvents give a second complaint about the history time to arrive, so the
        // count of 2 below shows that there was none.
        QVERIFY(Main->History()->Flush());
        QCoreApplication::processEvents();
        QCOMPARE(ListLines().size(), 2);
        // The split sits in a new database under the old name, as the damaged file was moved away.
        QCOMPARE(Rows(path(), "SELECT server FROM splits"), QStringList{"b"});
        CloseWindow();
    }
};

QTEST_MAIN(tst_HistoryWindow)
#include "tst_history_window.moc"
