// The history store against real SQLite files in a temporary folder: the rows the watch's
// lines give, files that must be set aside and never written, and a writer killed mid-write.

#include "history/history.h"
#include "history/splits.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

using namespace corvane;

namespace {

// Reads a file with a connection of the test's own, as another program would.
class Peek {
public:
    explicit Peek(const QString& path) : m_name("peek-" + QString::number(++s_count)) {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", m_name);
        db.setDatabaseName(path);
        db.setConnectOptions("QSQLITE_BUSY_TIMEOUT=5000");
        m_open = db.open();
    }
    ~Peek() {
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    // Each row's columns joined by '|', NULL as "-".
    QStringList rows(const QString& sql) const {
        QStringList out;
        QSqlQuery q(QSqlDatabase::database(m_name, false));
        if (!m_open || !q.exec(sql)) {
            qWarning() << "peek:" << sql << q.lastError().text();
            return {"error"};
        }
        while (q.next()) {
            QStringList cells;
            for (int i = 0; i < q.record().count(); ++i)
                cells << (q.value(i).isNull() ? QString("-") : q.value(i).toString());
            out << cells.join('|');
        }
        return out;
    }
    QString value(const QString& sql) const {
        const QStringList r = rows(sql);
        return r.isEmpty() ? QString() : r.front();
    }

private:
    static inline int s_count = 0;
    QString m_name;
    bool m_open = false;
};

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A history of one run made with a clock the test sets.
struct Run {
    explicit Run(const QString& path, std::size_t bound = THistory::kQueueBound)
        : history(path, bound) {
        history.Clock = [this] { return now; };
        history.OnReport = [this](const AnsiString& t) { reports << QString::fromStdString(t); };
    }
    // Written, and what it reports delivered.
    void settle() {
        QVERIFY(history.Flush());
        QCoreApplication::processEvents();
    }
    // Server split at Found and back at Over, by the run's clock.
    void splitBetween(const AnsiString& Server, qint64 Found, qint64 Over) {
        now = Found;
        history.Line(TWatchLine::SplitFound(Server));
        now = Over;
        history.Line(TWatchLine::SplitOver(Server, std::chrono::seconds(0)));
    }
    qint64 now = 1000;
    QStringList reports;
    THistory history;
};

} // namespace

class tst_History : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString path() const { return m_dir->filePath("corvane/history.sqlite3"); }
    // The other files in the history's folder.
    QStringList asideFiles() const {
        QStringList names = QDir(m_dir->filePath("corvane")).entryList(QDir::Files);
        names.removeAll("history.sqlite3");
        names.removeAll("history.sqlite3-wal");
        names.removeAll("history.sqlite3-shm");
        return names;
    }

    // Splits written by a run before: they must outlive whatever comes after.
    void writeEarlierRun() {
        Run run(path());
        run.history.Started("irc.test");
        run.splitBetween("old1", 500, 510);
        run.settle();
        QVERIFY2(run.reports.isEmpty(), qPrintable(run.reports.join("\n")));
    }

private slots:
    void initTestCase() {
        // The writer's back-off, short enough for a lock of seconds to be seen through.
        THistory::SetRetry(std::chrono::milliseconds(50), std::chrono::milliseconds(400));
    }
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    // Steps: "S name t" a split found at t, "O name t" over at t; rows as network|server|
    // found_at|over_at, over_at "-" while it lasts.
    void splits_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("found and over")
            << QStringList{"S leaf1 100", "O leaf1 192"} << QStringList{"irc.test|leaf1|100|192"};
        QTest::newRow("still going")
            << QStringList{"S leaf1 100"} << QStringList{"irc.test|leaf1|100|-"};
        QTest::newRow("over spelled in another case")
            << QStringList{"S Leaf1.Test 100", "O leaf1.test 130"}
            << QStringList{"irc.test|Leaf1.Test|100|130"};
        QTest::newRow("two at once, one over")
            << QStringList{"S leaf1 100", "S leaf2 100", "O leaf2 140"}
            << QStringList{"irc.test|leaf1|100|-", "irc.test|leaf2|100|140"};
        // A name listed twice is found twice and back once.
        QTest::newRow("found twice, over once")
            << QStringList{"S leaf1 100", "S leaf1 100", "O leaf1 150"}
            << QStringList{"irc.test|leaf1|100|150", "irc.test|leaf1|100|150"};
        QTest::newRow("split again after it was over")
            << QStringList{"S leaf1 100", "O leaf1 110", "S leaf1 200", "O leaf1 230",
                           "S leaf1 300"}
            << QStringList{"irc.test|leaf1|100|110", "irc.test|leaf1|200|230",
                           "irc.test|leaf1|300|-"};
        QTest::newRow("a second over changes nothing")
            << QStringList{"S leaf1 100", "O leaf1 110", "O leaf1 500"}
            << QStringList{"irc.test|leaf1|100|110"};
    }

    // Each step written on its own and, the second time, all in one batch: the rows are
    // the same either way.
    void splits() {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, rows);
        for (const bool oneBatch : {false, true}) {
            init();
            {
                Run run(path());
                run.history.Started("irc.test");
                for (const QString& step : steps) {
                    const QStringList w = step.split(' ');
                    run.now = w[2].toLongLong();
                    const AnsiString server = w[1].toStdString();
                    if (w[0] == "S")
                        run.history.Line(TWatchLine::SplitFound(server));
                    else
                        run.history.Line(TWatchLine::SplitOver(server, std::chrono::seconds(0)));
                    if (!oneBatch)
                        QVERIFY(run.history.Flush());
                }
                run.settle();
                QVERIFY2(run.reports.isEmpty(), qPrintable(run.reports.join("\n")));
                // Read while the writer still holds the file open.
                QCOMPARE(Peek(path()).rows("SELECT network, server, found_at, over_at FROM "
                                           "splits ORDER BY id"),
                         rows);
            }
            QCOMPARE(Peek(path()).value("PRAGMA journal_mode"), QString("wal"));
            QCOMPARE(Peek(path()).value("PRAGMA user_version"),
                     QString::number(THistory::kSchemaVersion));
        }
    }

    // A split over that a watch of an earlier run found is not this run's to close.
    void overClosesOnlyItsOwnRun() {
        {
            Run first(path());
            first.history.Started("irc.test");
            first.history.Line(TWatchLine::SplitFound("leaf1"));
            first.settle();
        }
        Run second(path());
        second.history.Started("irc.test");
        second.splitBetween("leaf1", 2000, 2100);
        second.settle();
        QCOMPARE(Peek(path()).rows("SELECT found_at, over_at FROM splits ORDER BY id"),
                 (QStringList{"1000|-", "2000|2100"}));
    }

    void events() {
        {
            Run run(path());
            run.history.Started("irc.test");
            const std::vector<TWatchLine> lines{
                TWatchLine::Pong("PONG :123"),
                TWatchLine::ConnectionLost("irc.test"),
                TWatchLine::NickInUse("Pelmor", "Pelmor_"),
                TWatchLine::Reconnected("irc.test"),
                TWatchLine::LinksHidden(),
                TWatchLine::ServersLost(2, TLostWhy::NamesHidden),
                TWatchLine::ServersBack(1),
                TWatchLine::IdentRequest("127.0.0.1"),
                TWatchLine::ServerText("Closing Link"),
            };
            for (const TWatchLine& l : lines) {
                ++run.now;
                run.history.Line(l);
            }
            ++run.now;
            run.history.Stopped();
            run.settle();
        }
        QCOMPARE(
            Peek(path()).rows("SELECT network, at, kind, text, count FROM events ORDER BY id"),
            (QStringList{
                "irc.test|1000|start||-",
                "irc.test|1002|lost|Connection lost to irc.test|-",
                "irc.test|1004|reconnected|Reconnected to irc.test|-",
                "irc.test|1005|note|This network hides its server links: splits cannot be seen "
                "by name|-",
                "irc.test|1006|servers_lost|Servers lost : 2 (names hidden)|2",
                "irc.test|1007|servers_back|Servers back : 1|1",
                "irc.test|1010|stop||-",
            }));
    }

    // A file that is not a history this program can write to is renamed with its time, its
    // bytes untouched, reported once, and a new history begun in its place.
    void setAside_data() {
        QTest::addColumn<QByteArray>("sql"); // run on a fresh SQLite file; empty: bytes
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("why");
        QTest::addColumn<QString>("report");
        QTest::newRow("not a database")
            << QByteArray() << QByteArray("this is no database\n").repeated(300) << "damaged"
            << "History damaged (file is not a database): set aside as ";
        QTest::newRow("newer version")
            << QByteArray("CREATE TABLE splits (x); PRAGMA user_version=7") << QByteArray()
            << "newer"
            << "History of a newer version (7): set aside as ";
        QTest::newRow("some other program's")
            << QByteArray("CREATE TABLE notes (text)") << QByteArray() << "damaged"
            << "History damaged (not a corvane history): set aside as ";
        // A real history whose table page is overwritten: the header is fine, the rest not.
        QTest::newRow("a damaged page") << QByteArray("PAGEDAMAGE") << QByteArray() << "damaged"
                                        << "History damaged (";
    }

    void setAside() {
        QFETCH(QByteArray, sql);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, why);
        QFETCH(QString, report);
        if (sql == "PAGEDAMAGE") {
            {
                Run run(path());
                run.history.Started("irc.test");
                for (int i = 0; i < 200; ++i)
                    run.history.Line(TWatchLine::SplitFound("leaf"));
                run.settle();
            }
            QFile::remove(path() + "-wal");
            QFile::remove(path() + "-shm");
            QFile f(path());
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.size() > 4096 * 3);
            f.seek(4096 * 2);
            f.write(QByteArray(4096, '\x5a'));
            f.close();
        } else if (!sql.isEmpty()) {
            QDir().mkpath(QFileInfo(path()).absolutePath());
            Peek p(path());
            for (const QByteArray& s : sql.split(';'))
                p.rows(QString::fromUtf8(s));
        } else {
            QVERIFY(writeFile(path(), bytes));
        }
        const QByteArray before = readAll(path());

        Run run(path());
        run.history.Started("irc.test");
        run.history.Line(TWatchLine::SplitFound("leaf1"));
        run.settle();

        QCOMPARE(run.reports.size(), 1);
        QVERIFY2(run.reports[0].startsWith(report), qPrintable(run.reports[0]));
        const QStringList aside = asideFiles();
        QCOMPARE(aside.size(), 1);
        static const QRegularExpression name("^history\\.sqlite3\\.(\\w+)-\\d{8}-\\d{6}$");
        QCOMPARE(name.match(aside[0]).captured(1), why);
        QVERIFY2(
            run.reports[0].endsWith(m_dir->filePath("corvane/" + aside[0]) + ", a new one begun"),
            qPrintable(run.reports[0]));
        QCOMPARE(readAll(m_dir->filePath("corvane/" + aside[0])), before);
        QCOMPARE(Peek(path()).rows("SELECT network, server FROM splits"),
                 QStringList{"irc.test|leaf1"});

        // Said once: more lines, and a history opened again on the new file, say nothing.
        run.history.Line(TWatchLine::SplitFound("leaf2"));
        run.settle();
        QCOMPARE(run.reports.size(), 1);
        Run again(path());
        again.history.Started("irc.test");
        again.settle();
        QVERIFY2(again.reports.isEmpty(), qPrintable(again.reports.join("\n")));
        QCOMPARE(asideFiles().size(), 1);
    }

    // A file that is there but empty (made by something that did not get to write) is
    // begun as a history, not set aside.
    void emptyFileIsBegun() {
        QVERIFY(writeFile(path(), {}));
        Run run(path());
        run.history.Started("irc.test");
        run.settle();
        QVERIFY2(run.reports.isEmpty(), qPrintable(run.reports.join("\n")));
        QCOMPARE(asideFiles(), QStringList());
        QCOMPARE(Peek(path()).rows("SELECT kind FROM events"), QStringList{"start"});
    }

    // Where no history can be kept the watch goes on: one report, and lines are dropped.
    void folderThatCannotBeMade() {
        QVERIFY(writeFile(m_dir->filePath("blocker"), "a file"));
        Run run(m_dir->filePath("blocker/corvane/history.sqlite3"));
        run.history.Started("irc.test");
        run.history.Line(TWatchLine::SplitFound("leaf1"));
        run.settle();
        QCOMPARE(run.reports.size(), 1);
        QVERIFY2(run.reports[0].startsWith("History not kept: "), qPrintable(run.reports[0]));
    }

    // With no thread to be had the watch goes on: said once, nothing written, nothing waits.
    void noThreadForTheWriter() {
        THistory::SetThreadStarter([](std::function<void()>) -> std::thread {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        });
        {
            Run run(path());
            THistory::SetThreadStarter(nullptr);
            run.history.Started("irc.test");
            for (int i = 0; i < 3; ++i)
                run.history.Line(TWatchLine::SplitFound("leaf1"));
            run.history.Stopped();
            QVERIFY(run.history.Flush(0));
            QCoreApplication::processEvents();
            QCOMPARE(run.reports.size(), 1);
            QVERIFY2(run.reports[0].startsWith("History not kept: its writer cannot start ("),
                     qPrintable(run.reports[0]));
        }
        QVERIFY(!QFileInfo::exists(m_dir->filePath("corvane")));
    }

    // Another program holds the file locked for 10 s while the watch writes: the writer
    // waits and retries, says so once, and writes everything when the lock is free. The
    // file is never taken for a damaged one.
    void lockedFile_data() {
        QTest::addColumn<QStringList>("hold"); // run by the other program, in order
        QTest::newRow("write lock in WAL") << QStringList{"BEGIN EXCLUSIVE"};
        QTest::newRow("exclusive locking mode")
            << QStringList{"PRAGMA locking_mode=EXCLUSIVE", "BEGIN EXCLUSIVE", "COMMIT"};
        QTest::newRow("write lock in DELETE journal mode")
            << QStringList{"PRAGMA journal_mode=DELETE", "BEGIN EXCLUSIVE"};
    }

    void lockedFile() {
        QFETCH(QStringList, hold);
        writeEarlierRun();
        QStringList expected{"irc.test|old1|500|510"};
        // Made once the lock is held: its first look at the file meets the lock.
        std::optional<Run> made;
        QElapsedTimer held;
        {
            Peek other(path());
            for (const QString& sql : hold)
                QVERIFY(!other.rows(sql).contains("error"));
            held.start();
            Run& run = made.emplace(path());
            run.history.Started("irc.test");
            for (int i = 0; i < 50; ++i) {
                const AnsiString server = "leaf" + std::to_string(i);
                run.now = 1000 + i;
                run.history.Line(TWatchLine::SplitFound(server));
                if (i % 2 == 0) {
                    run.now = 1100 + i;
                    run.history.Line(TWatchLine::SplitOver(server, std::chrono::seconds(0)));
                }
                expected << QString("irc.test|leaf%1|%2|%3")
                                .arg(i)
                                .arg(1000 + i)
                                .arg(i % 2 == 0 ? QString::number(1100 + i) : QString("-"));
                QTest::qWait(200);
            }
            QTRY_COMPARE_WITH_TIMEOUT(run.reports.size(), 1, 5000);
            QTest::qWait(int(std::max<qint64>(0, 10000 - held.elapsed())));
            QVERIFY(!run.history.Flush(0));
        }
        Run& run = *made;
        run.settle();
        QCOMPARE(run.reports, QStringList{"History waits: the file is locked by another program"});
        QCOMPARE(asideFiles(), QStringList());
        QCOMPARE(Peek(path()).rows("SELECT network, server, found_at, over_at FROM splits "
                                   "ORDER BY id"),
                 expected);
        QCOMPARE(Peek(path()).rows("SELECT kind, at FROM events ORDER BY id"),
                 (QStringList{"start|1000", "start|1000"}));
    }

    // Past its bound the queue for a locked file drops its oldest records, and says how many
    // once the file is written again.
    void lockedFileQueueBound() {
        writeEarlierRun();
        std::optional<Run> made;
        {
            Peek other(path());
            QCOMPARE(other.rows("BEGIN EXCLUSIVE"), QStringList());
            Run& run = made.emplace(path(), 10);
            run.history.Started("irc.test");
            for (int i = 0; i < 20; ++i) {
                const AnsiString server = "leaf" + std::to_string(i);
                run.now = 1000 + i;
                run.history.Line(TWatchLine::SplitFound(server));
            }
            QTRY_COMPARE_WITH_TIMEOUT(run.reports.size(), 1, 5000);
            // A whole round of trying after the last line: the queue is trimmed by then.
            QTest::qWait(2500);
        }
        Run& run = *made;
        run.settle();
        QCOMPARE(run.reports,
                 (QStringList{"History waits: the file is locked by another program",
                              "History dropped the 11 oldest events: more waited to be "
                              "written than it keeps"}));
        QStringList expected{"old1"};
        for (int i = 10; i < 20; ++i)
            expected << QString("leaf%1").arg(i);
        QCOMPARE(Peek(path()).rows("SELECT server FROM splits ORDER BY id"), expected);
    }

    // The history is reached only through a folder that is the user's alone and never
    // through a link at its own name: what is refused says which and why, and nothing is
    // made where the planter pointed.
    void refusedPlaces_data() {
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<QString>("plant"); // at the history's name: link, fifo or nothing
        QTest::addColumn<QString>("why");
        QTest::newRow("dangling link") << 0700 << "link"
                                       << "history.sqlite3' is a symbolic link";
        QTest::newRow("folder open to all")
            << 0777 << ""
            << "corvane' is writable by group or others (mode 0777)";
        QTest::newRow("dangling link in a folder open to all")
            << 0777 << "link"
            << "corvane' is writable by group or others (mode 0777)";
        QTest::newRow("folder open to the group")
            << 0770 << ""
            << "corvane' is writable by group or others (mode 0770)";
        QTest::newRow("fifo") << 0700 << "fifo"
                              << "history.sqlite3' is not a regular file";
    }

    void refusedPlaces() {
        QFETCH(int, folderMode);
        QFETCH(QString, plant);
        QFETCH(QString, why);
        const QString folder = m_dir->filePath("corvane");
        const QString target = m_dir->filePath("elsewhere/chosen.sqlite3");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)), 0);
        if (plant == "link")
            QVERIFY(QFile::link(target, path()));
        else if (plant == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(path()).constData(), 0600), 0);
        {
            Run run(path());
            run.history.Started("irc.test");
            run.history.Line(TWatchLine::SplitFound("leaf1"));
            run.settle();
            QCOMPARE(run.reports.size(), 1);
            QVERIFY2(run.reports[0].startsWith("History not kept: "), qPrintable(run.reports[0]));
            QVERIFY2(run.reports[0].endsWith(why), qPrintable(run.reports[0]));
        }
        QVERIFY(!QFileInfo::exists(target));
        QStringList made =
            QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
        made.removeAll("history.sqlite3");
        QCOMPARE(made, QStringList());
        if (plant.isEmpty())
            QVERIFY(!QFileInfo::exists(path()));
    }

    // What the watch saw of each split: the four times that bound it, splits seen by the
    // count alone and the name a listing gives them later, and the stop of a watch that never
    // saw them end. Steps: "F server lastSeen found", "O server lastSeen found lastMissing
    // over" (the line's duration and bounds with it), "L count lastSeen found why" (why:
    // "listed" when a listing may still name them, "hidden" when the network hides them),
    // "B count lastSeen found lastMissing over", "S at" the stop, "R at" a start again of the
    // same address by the same watch. Rows as server|count|
    // last_seen_at|found_at|last_missing_at|over_at|end_unknown.
    void evidence_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("by name, with its bounds")
            << QStringList{"F leaf1 100 110", "O leaf1 100 110 125 131"}
            << QStringList{"leaf1|-|100|110|125|131|0"};
        QTest::newRow("by the count alone, closed by its return")
            << QStringList{"L 1 100 110 listed", "B 1 100 110 125 131"}
            << QStringList{"|1|100|110|125|131|0"};
        QTest::newRow("by the count, then named by a listing")
            << QStringList{"L 1 100 110 listed", "F leaf1 100 110", "O leaf1 100 110 125 131"}
            << QStringList{"leaf1|-|100|110|125|131|0"};
        QTest::newRow("two by the count, one named, both back")
            << QStringList{"L 2 100 110 listed", "F leaf1 100 110", "B 1 100 110 120 122",
                           "O leaf1 100 110 125 131"}
            << QStringList{"|1|100|110|120|122|0", "leaf1|-|100|110|125|131|0"};
        QTest::newRow("three by the count, two back, one still gone")
            << QStringList{"L 3 100 110 listed", "B 2 100 110 120 122"}
            << QStringList{"|1|100|110|-|-|0", "|2|100|110|120|122|0"};
        QTest::newRow("a hidden network's count keeps no name")
            << QStringList{"L 1 100 110 hidden", "F leaf1 105 112"}
            << QStringList{"|1|100|110|-|-|0", "leaf1|-|105|112|-|-|0"};
        QTest::newRow("the stop ends what lasts as unknown")
            << QStringList{"F leaf1 100 110", "L 1 100 120 listed", "S 150"}
            << QStringList{"leaf1|-|100|110|150|-|1", "|1|100|120|150|-|1"};
        QTest::newRow("what ended before the stop stays as it was")
            << QStringList{"F leaf1 100 110", "O leaf1 100 110 125 131", "S 150"}
            << QStringList{"leaf1|-|100|110|125|131|0"};
        // The watch that counted them goes on: its count closes them, or its listing names
        // them.
        QTest::newRow("a count's split the same watch goes on with")
            << QStringList{"L 1 100 110 listed", "S 150", "R 160", "B 1 100 110 150 170"}
            << QStringList{"|1|100|110|150|170|0"};
        QTest::newRow("a count's split the same watch names after a start again")
            << QStringList{"L 1 100 110 listed", "S 150", "R 160", "F leaf1 100 110",
                           "O leaf1 100 110 165 170"}
            << QStringList{"leaf1|-|100|110|165|170|0"};
    }

    void evidence() {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, rows);
        const auto at = [](const QString& t) {
            return std::optional<TWallTime>(TWallTime(std::chrono::seconds(t.toLongLong())));
        };
        {
            Run run(path());
            run.history.Started("irc.test:6667");
            for (const QString& step : steps) {
                const QStringList w = step.split(' ');
                TWatchLine e;
                if (w[0] == "S" || w[0] == "R") {
                    run.now = w[1].toLongLong();
                    if (w[0] == "S")
                        run.history.Stopped();
                    else
                        run.history.Started("irc.test:6667");
                    continue;
                }
                const int times = w[0] == "F" || w[0] == "L" ? 2 : 4;
                const QString name = w[1];
                TSplitTimes t;
                t.LastSeenAt = at(w[2]);
                t.FoundAt = at(w[3]);
                if (times == 4) {
                    t.LastMissingAt = at(w[4]);
                    t.OverAt = at(w[5]);
                }
                if (w[0] == "F")
                    e = TWatchLine::SplitFound(name.toStdString());
                else if (w[0] == "L")
                    e = TWatchLine::ServersLost(name.toInt(), w[4] == "listed"
                                                                  ? TLostWhy::NotYetListed
                                                                  : TLostWhy::NamesHidden);
                else if (w[0] == "O")
                    e = TWatchLine::SplitOver(
                        name.toStdString(),
                        std::chrono::seconds(w[5].toLongLong() - w[3].toLongLong()));
                else
                    e = TWatchLine::ServersBack(name.toInt());
                e.Times = t;
                if (times == 4) {
                    e.More.Set().Seconds = w[5].toLongLong() - w[3].toLongLong();
                    e.More.Set().MinSeconds = w[4].toLongLong() - w[3].toLongLong();
                    e.More.Set().MaxSeconds = w[5].toLongLong() - w[2].toLongLong();
                }
                run.now = w[times + 1].toLongLong();
                run.history.Line(e);
            }
            run.settle();
            QVERIFY2(run.reports.isEmpty(), qPrintable(run.reports.join("\n")));
        }
        QCOMPARE(Peek(path()).rows("SELECT server, count, last_seen_at, found_at, "
                                   "last_missing_at, over_at, end_unknown FROM splits ORDER BY id"),
                 rows);
    }

    // What the line says and what the history keeps agree: the times cut to whole seconds
    // once, the duration and its bounds from those, and an end in blind time as a lower bound
    // only. Times in milliseconds: last seen, found, last missing, over.
    void lineAndRowAgree_data() {
        QTest::addColumn<QList<qint64>>("ms");
        QTest::addColumn<bool>("blind");
        QTest::addColumn<QString>("length");
        // Found late in a second, over early in one: the duration of the cut times is a second
        // more than the exact one cut.
        QTest::newRow("found late in its second")
            << QList<qint64>{100800, 100900, 121000, 121100} << false << "21 s";
        QTest::newRow("over late in its second")
            << QList<qint64>{100000, 100100, 120800, 120950} << false << "20 s";
        // The bounds 0.9 s apart, but 2 whole seconds: both say the range.
        QTest::newRow("bounds two whole seconds apart")
            << QList<qint64>{100000, 100400, 102900, 103400} << false << "2–4 s";
        QTest::newRow("paced, wide bounds")
            << QList<qint64>{100000, 103000, 110000, 112400} << false << "7–13 s";
        QTest::newRow("an end in blind time")
            << QList<qint64>{100000, 102000, 104000, 170300} << true << "at least 2 s";
    }
    void lineAndRowAgree() {
        QFETCH(QList<qint64>, ms);
        QFETCH(bool, blind);
        QFETCH(QString, length);
        const auto at = [](qint64 t) {
            return std::optional<TWallTime>(TWallTime(std::chrono::milliseconds(t)));
        };
        TSplitTimes t{at(ms[0]), at(ms[1]), at(ms[2]), at(ms[3]), blind};
        const TWatchLine over = TWatchLine::SplitOver("leaf1", t);
        QCOMPARE(QString::fromStdString(over.LengthText()), length);
        {
            Run run(path());
            run.history.Started("irc.test:6667");
            TSplitTimes found;
            found.LastSeenAt = t.LastSeenAt;
            found.FoundAt = t.FoundAt;
            run.history.Line(TWatchLine::SplitFound("leaf1", found));
            run.history.Line(over);
            run.settle();
            QVERIFY2(run.reports.isEmpty(), qPrintable(run.reports.join("\n")));
        }
        THistoryReader reader(path());
        const std::vector<TSplitRow> rows = reader.SplitsAfter(0);
        QCOMPARE(rows.size(), std::size_t(1));
        // The times as the output stamps the lines: each cut to its second.
        QCOMPARE(rows[0].FoundAt, ms[1] / 1000);
        QCOMPARE(rows[0].OverAt, std::optional<qint64>(ms[3] / 1000));
        QCOMPARE(rows[0].EndBlind, blind);
        QCOMPARE(DurationText(rows[0]), length);
    }

    // Each split knows the part of the network it left with, and its root's row the users they
    // took; a split seen by the count takes them with its name.
    void rootAndUsers() {
        {
            Run run(path());
            run.history.Started("irc.test:6667");
            TWatchLine root = TWatchLine::SplitFound("m2");
            root.More.Set().Root = "m2";
            root.TookUsers(1240);
            TWatchLine behind = TWatchLine::SplitFound("a");
            behind.More.Set().Root = "m2";
            run.history.Line(TWatchLine::NetSplit("m2", 1, "hub"));
            run.history.Line(root);
            run.history.Line(behind);
            run.history.Line(TWatchLine::ServersLost(1, TLostWhy::NotYetListed));
            TWatchLine named = TWatchLine::SplitFound("e");
            named.More.Set().Root = "e";
            run.history.Line(named);
            run.history.Line(TWatchLine::SplitFound("lone"));
            run.settle();
            QVERIFY2(run.reports.isEmpty(), qPrintable(run.reports.join("\n")));
        }
        QCOMPARE(Peek(path()).rows("SELECT server, root, users FROM splits ORDER BY id"),
                 (QStringList{"m2|m2|1240", "a|m2|-", "e|e|-", "lone|-|-"}));
    }

    // A history of the first version is taken up: its rows kept, the new columns filled from
    // what they had, the reader reading it as it was before and after.
    void migrationFromVersion1() {
        QDir().mkpath(QFileInfo(path()).absolutePath());
        {
            Peek old(path());
            for (const char* sql :
                 {"CREATE TABLE splits (id INTEGER PRIMARY KEY, network TEXT NOT NULL, server "
                  "TEXT NOT NULL, found_at INTEGER NOT NULL, over_at INTEGER)",
                  "CREATE INDEX splits_found_at ON splits (found_at)",
                  "CREATE TABLE events (id INTEGER PRIMARY KEY, network TEXT NOT NULL, at "
                  "INTEGER NOT NULL, kind TEXT NOT NULL, text TEXT NOT NULL, count INTEGER)",
                  "INSERT INTO splits (network, server, found_at, over_at) VALUES ('irc.old', "
                  "'leaf1', 100, 160), ('irc.old', 'leaf2', 200, NULL)",
                  "INSERT INTO events (network, at, kind, text, count) VALUES ('irc.old', 90, "
                  "'start', '', NULL)",
                  "PRAGMA user_version=1"})
                QVERIFY(!old.rows(sql).contains("error"));
        }
        std::vector<TSplitRow> before;
        {
            THistoryReader reader(path());
            before = reader.SplitsAfter(0);
            QCOMPARE(reader.Error(), QString());
        }
        QCOMPARE(before.size(), std::size_t(2));
        {
            Run run(path());
            run.history.Started("irc.new:6667");
            run.settle();
            QVERIFY2(run.reports.isEmpty(), qPrintable(run.reports.join("\n")));
        }
        Peek p(path());
        QCOMPARE(p.value("PRAGMA user_version"), QString::number(THistory::kSchemaVersion));
        QCOMPARE(p.rows("SELECT id, network, address, server, count, last_seen_at, found_at, "
                        "last_missing_at, over_at, end_unknown, end_blind FROM splits ORDER BY id"),
                 (QStringList{"1|irc.old|irc.old|leaf1|-|100|100|160|160|0|0",
                              "2|irc.old|irc.old|leaf2|-|200|200|-|-|0|0"}));
        QCOMPARE(p.rows("SELECT network, address, at, kind FROM events ORDER BY id"),
                 (QStringList{"irc.old|irc.old|90|start", "irc.new:6667|irc.new:6667|1000|start"}));
        THistoryReader reader(path());
        const std::vector<TSplitRow> after = reader.SplitsAfter(0);
        QCOMPARE(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            QCOMPARE(after[i].Server, before[i].Server);
            QCOMPARE(DurationText(after[i]), DurationText(before[i]));
        }
        QCOMPARE(DurationText(after[0]), QString("1 min"));
    }

    // Two watchers of two networks on one host, one port each, one history: each keeps its
    // network (the server's name for it where it gives one) and its address, and a split over
    // on one network closes nothing on the other.
    void twoNetworksOnOneHost() {
        Run a(path()), b(path());
        a.history.Started("127.0.0.1:6667");
        b.history.Started("127.0.0.1:6668");
        TWatchLine found = TWatchLine::SplitFound("leaf1");
        found.NetworkName = "ExampleNet";
        a.history.Line(found);
        b.history.Line(TWatchLine::SplitFound("leaf1"));
        a.now = 1060;
        TWatchLine over = TWatchLine::SplitOver("leaf1", std::chrono::seconds(60));
        over.NetworkName = "ExampleNet";
        a.history.Line(over);
        a.settle();
        b.settle();
        QVERIFY2(a.reports.isEmpty() && b.reports.isEmpty(),
                 qPrintable((a.reports + b.reports).join("\n")));
        QCOMPARE(Peek(path()).rows("SELECT network, address, server, over_at FROM splits "
                                   "ORDER BY address"),
                 (QStringList{"ExampleNet|127.0.0.1:6667|leaf1|1060",
                              "127.0.0.1:6668|127.0.0.1:6668|leaf1|-"}));
    }

    // Watches beginning one new file at the same moment: one makes the schema, the others
    // must find it theirs, not another program's, and every watch's split is kept.
    void beginTogether_data() {
        QTest::addColumn<int>("watches");
        QTest::newRow("two") << 2;
        QTest::newRow("eight") << 8;
    }

    void beginTogether() {
        QFETCH(int, watches);
        // The moment they meet differs from round to round: one round may miss it.
        for (int round = 0; round < 20; ++round) {
            init();
            std::vector<std::unique_ptr<Run>> runs;
            for (int w = 0; w < watches; ++w)
                runs.push_back(std::make_unique<Run>(path()));
            QStringList expected, reports;
            for (int w = 0; w < watches; ++w) {
                const std::string address = "127.0.0.1:" + std::to_string(6667 + w);
                runs[w]->history.Started(address);
                runs[w]->history.Line(TWatchLine::SplitFound("leaf1"));
                expected << QString::fromStdString(address);
            }
            for (auto& r : runs) {
                r->settle();
                reports += r->reports;
            }
            QVERIFY2(reports.isEmpty(), qPrintable(reports.join("\n")));
            QCOMPARE(asideFiles(), QStringList());
            expected.sort();
            QCOMPARE(Peek(path()).rows("SELECT address FROM splits ORDER BY address"), expected);
        }
    }

    // A split a stopped watch left unknown is told to the next run of the same address, whose
    // watch tells it over or still split, and that run's split over of the server closes its
    // row. A watch of another address is told nothing and closes nothing; a run that stopped
    // before the file was read is told nothing either.
    void unknownSplitClosedByTheNextWatch() {
        const auto at = [](qint64 t) { return TWallTime(std::chrono::seconds(t)); };
        const auto found = [&](const char* Server, qint64 LastSeen, qint64 Found) {
            TSplitTimes t;
            t.LastSeenAt = at(LastSeen);
            t.FoundAt = at(Found);
            return TWatchLine::SplitFound(Server, t);
        };
        const auto left = [](Run& R) {
            auto told = std::make_shared<QStringList>();
            R.history.OnLeft = [told](std::vector<TLeftSplit> Splits) {
                for (const TLeftSplit& s : Splits)
                    *told << QString("%1 %2 %3 %4")
                                 .arg(QString::fromStdString(s.Server))
                                 .arg(s.LastSeenAt.time_since_epoch() / std::chrono::seconds(1))
                                 .arg(s.FoundAt.time_since_epoch() / std::chrono::seconds(1))
                                 .arg(s.LastMissingAt.time_since_epoch() / std::chrono::seconds(1));
            };
            return told;
        };
        {
            Run first(path());
            first.history.Started("irc.test:6667");
            first.history.Line(found("leaf1", 990, 1000));
            first.history.Line(found("leaf2", 995, 1005));
            first.now = 1100;
            first.history.Stopped();
            first.settle();
        }
        const QString kRows = "SELECT server, last_missing_at, over_at, end_unknown FROM splits "
                              "ORDER BY id";
        {
            Run other(path());
            const auto told = left(other);
            other.history.Started("irc.test:7000");
            other.now = 1200;
            other.history.Line(
                TWatchLine::SplitOver("leaf1", {at(990), at(1000), at(1100), at(1200)}));
            other.settle();
            QCOMPARE(*told, QStringList());
            QCOMPARE(other.reports, QStringList());
        }
        QCOMPARE(Peek(path()).rows(kRows), (QStringList{"leaf1|1100|-|1", "leaf2|1100|-|1"}));
        {
            Run gone(path());
            const auto told = left(gone);
            gone.history.Started("irc.test:6667");
            gone.history.Stopped();
            gone.settle();
            QCOMPARE(*told, QStringList());
        }
        // A run that saw nothing of them says nothing of them.
        QCOMPARE(Peek(path()).rows(kRows), (QStringList{"leaf1|1100|-|1", "leaf2|1100|-|1"}));
        Run next(path());
        const auto told = left(next);
        next.now = 1300;
        next.history.Started("irc.test:6667");
        next.settle();
        QCOMPARE(*told, (QStringList{"leaf1 990 1000 1100", "leaf2 995 1005 1100"}));
        next.now = 1310;
        next.history.Line(TWatchLine::SplitOver("LEAF1", {at(990), at(1000), at(1100), at(1310)}));
        next.history.Line(TWatchLine::StillSplit("leaf2", at(1005)));
        next.now = 1400;
        next.history.Stopped();
        next.settle();
        QCOMPARE(Peek(path()).rows(kRows), (QStringList{"leaf1|1100|1310|0", "leaf2|1400|-|1"}));
    }

    // Servers lost by the count alone when a watch stopped: the stop keeps the listing they
    // were among, the next run of the address is told it, and its watch's "Servers back" of
    // them closes the row, not a back of its own counts. The same watch, started again,
    // goes on with its own.
    void countedSplitClosedByTheNextWatch() {
        const auto at = [](qint64 t) { return TWallTime(std::chrono::seconds(t)); };
        {
            Run first(path());
            first.history.Started("irc.test:6667");
            TSplitTimes t;
            t.LastSeenAt = at(990);
            t.FoundAt = at(1000);
            TWatchLine lost = TWatchLine::ServersLost(1, TLostWhy::NotYetListed, t);
            lost.More.Set().Among =
                std::make_shared<const TStringList>(TStringList{"hub.test", "leaf1", "leaf2"});
            first.history.Line(lost);
            first.now = 1100;
            first.history.Stopped();
            first.settle();
        }
        const QString kRows =
            "SELECT server, count, last_missing_at, over_at, end_unknown, among IS NOT NULL FROM "
            "splits ORDER BY id";
        QCOMPARE(Peek(path()).rows(kRows), QStringList{"|1|1100|-|1|1"});
        Run next(path());
        auto told = std::make_shared<QStringList>();
        next.history.OnLeft = [told](std::vector<TLeftSplit> Splits) {
            for (const TLeftSplit& s : Splits) {
                QStringList names;
                for (const AnsiString& n : *s.Among)
                    names << QString::fromStdString(n);
                *told << QString("%1 %2 %3")
                             .arg(s.Count)
                             .arg(s.LastMissingAt.time_since_epoch() / std::chrono::seconds(1))
                             .arg(names.join(','));
            }
        };
        next.now = 1200;
        next.history.Started("irc.test:6667");
        next.settle();
        QCOMPARE(*told, QStringList{"1 1100 hub.test,leaf1,leaf2"});
        // A fall and a return of the run's own count are its own.
        next.history.Line(TWatchLine::ServersLost(1, TLostWhy::NotYetListed, {}));
        next.history.Line(TWatchLine::ServersBack(1, {at(1200), at(1210), at(1210), at(1215)}));
        next.now = 1230;
        TWatchLine back = TWatchLine::ServersBack(1, {at(990), at(1000), at(1100), at(1230)});
        back.More.Set().Left = true;
        next.history.Line(back);
        next.settle();
        QCOMPARE(Peek(path()).rows(kRows), (QStringList{"|1|1100|1230|0|1", "|1|1210|1215|0|0"}));
    }

    // Killed in the middle of a busy write loop, the writer leaves a file that opens as it is:
    // whole transactions, in order, no row half written.
    void killedWriter() {
        QDir().mkpath(QFileInfo(path()).absolutePath());
        QProcess writer;
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(WRITER_BINARY, {path()});
        QVERIFY(writer.waitForStarted());
        {
            Peek p(path());
            QTRY_VERIFY_WITH_TIMEOUT(p.value("SELECT count(*) FROM splits").toInt() >= 3000, 20000);
        }
        QCOMPARE(::kill(pid_t(writer.processId()), SIGKILL), 0);
        QVERIFY(writer.waitForFinished());
        QCOMPARE(writer.exitStatus(), QProcess::CrashExit);

        const THistory::TCheck check = THistory::Check(path());
        QCOMPARE(int(check.State), int(THistory::TState::Current));
        Peek p(path());
        QCOMPARE(p.value("PRAGMA integrity_check"), QString("ok"));
        const int n = p.value("SELECT count(*) FROM splits").toInt();
        QVERIFY(n >= 3000);
        // Row i is server s<i> found at i, and each odd one is over at i + 1 unless it was the
        // last line committed.
        const QStringList bad = p.rows(
            "SELECT id, server, found_at, over_at FROM splits WHERE server != 's' || found_at "
            "OR found_at != id - 1 OR network != 'irc.test' "
            "OR (found_at % 2 = 0 AND over_at IS NOT NULL) "
            "OR (found_at % 2 = 1 AND over_at IS NULL AND id != (SELECT max(id) FROM splits)) "
            "OR (over_at IS NOT NULL AND over_at != found_at + 1)");
        QCOMPARE(bad, QStringList());

        Run after(path());
        after.history.Started("irc.test");
        after.settle();
        QVERIFY2(after.reports.isEmpty(), qPrintable(after.reports.join("\n")));
    }
};

QTEST_GUILESS_MAIN(tst_History)
#include "tst_history.moc"
