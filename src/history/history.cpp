#include "history.h"

#include "platform/private_files.h"
#include "platform/report.h"
#include "sql_connection.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cstdio>

namespace corvane {

struct THistory::TRecord {
    enum class TWhat { Found, Over, Event } What = TWhat::Event;
    QString Network;
    QString Server; // Found, Over
    qint64 At = 0;
    QString Kind; // Event: start, stop, lost, reconnected, note, servers_lost, servers_back
    QString Text;
    std::optional<int> Count;
};

namespace {

// The schema, one step per version: step i takes a file of version i to i + 1.
const char* const kSteps[] = {
    "CREATE TABLE splits ("
    " id INTEGER PRIMARY KEY,"
    " network TEXT NOT NULL,"
    " server TEXT NOT NULL,"
    " found_at INTEGER NOT NULL," // Unix seconds
    " over_at INTEGER"            // NULL while the split lasts
    ");"
    "CREATE INDEX splits_found_at ON splits (found_at);"
    "CREATE TABLE events ("
    " id INTEGER PRIMARY KEY,"
    " network TEXT NOT NULL,"
    " at INTEGER NOT NULL,"
    " kind TEXT NOT NULL,"
    " text TEXT NOT NULL,"
    " count INTEGER"
    ");",
};
static_assert(std::size(kSteps) == THistory::kSchemaVersion);

std::atomic<int> gConnections{0};

// The writer waits this long for a lock inside SQLite before it backs off on its own: long
// enough for another watch's commit, short enough that a stop is not held up.
constexpr int kWriterBusyMs = 1000;

std::mutex gSeamMutex;
THistory::TThreadStarter gStarter;
std::chrono::milliseconds gRetryFirst{250};
std::chrono::milliseconds gRetryMost{8000};

QString NewConnectionName() {
    return QStringLiteral("corvane-history-%1").arg(++gConnections);
}

// One connection for the scope of a check; Qt wants it gone before its name is removed.
class TConnection {
public:
    TConnection(const QString& Path, int BusyMs)
        : FName(NewConnectionName()), FOpen(OpenSqlite(FName, Path, BusyMs).isOpen()) {}
    ~TConnection() { DropConnection(FName); }
    bool IsOpen() const { return FOpen; }
    QSqlDatabase Db() const { return QSqlDatabase::database(FName, false); }

private:
    QString FName;
    bool FOpen = false;
};

// Runs each statement of Sql (split at ';'); false with the error in Error, and what kind of
// trouble it is in Trouble.
bool ExecAll(QSqlDatabase& Db, const QString& Sql, QString& Error, TSqlTrouble* Trouble = nullptr) {
    for (const QString& statement : Sql.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (statement.trimmed().isEmpty())
            continue;
        QSqlQuery q(Db);
        if (!q.exec(statement)) {
            Error = SqlErrorText(q.lastError());
            if (Trouble)
                *Trouble = SqlTroubleOf(q.lastError());
            return false;
        }
    }
    return true;
}

std::optional<int> UserVersion(QSqlDatabase& Db, QString& Error, TSqlTrouble* Trouble = nullptr) {
    QSqlQuery q(Db);
    if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next()) {
        Error = SqlErrorText(q.lastError());
        if (Trouble)
            *Trouble = SqlTroubleOf(q.lastError());
        return std::nullopt;
    }
    return q.value(0).toInt();
}

QString DataHome() {
    return QFile::decodeName(XdgBase("XDG_DATA_HOME", ".local/share").c_str());
}

} // namespace

QString THistory::DefaultPath() {
    return QDir::cleanPath(DataHome() + QStringLiteral("/corvane/history.sqlite3"));
}

THistory::TCheck THistory::Check(const QString& Path, int BusyMs) {
    TCheck check;
    if (!QFileInfo::exists(Path))
        return check;
    TConnection c(Path, BusyMs);
    QSqlDatabase db = c.Db();
    // Only what SQLite itself calls damaged is: a lock, a right or a disk is not the file's.
    const auto failed = [&check](const QSqlError& E) {
        switch (SqlTroubleOf(E)) {
        case TSqlTrouble::Busy:
            check.State = TState::Busy;
            break;
        case TSqlTrouble::Damaged:
            check.State = TState::Damaged;
            break;
        case TSqlTrouble::Other:
            check.State = TState::Unusable;
            break;
        }
        check.Reason = SqlErrorText(E);
        return check;
    };
    if (!c.IsOpen())
        return failed(db.lastError());
    QSqlQuery v(db);
    if (!v.exec(QStringLiteral("PRAGMA user_version")) || !v.next())
        return failed(v.lastError());
    const int version = v.value(0).toInt();
    v.finish();
    check.Version = version;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA quick_check")) || !q.next())
        return failed(q.lastError());
    if (q.value(0).toString() != QStringLiteral("ok")) {
        check.State = TState::Damaged;
        check.Reason = q.value(0).toString();
        return check;
    }
    q.finish();
    if (version > kSchemaVersion) {
        check.State = TState::Newer;
        return check;
    }
    if (version == 0) {
        // Version 0 is a file nothing has been written to yet, unless it has tables: then it
        // is some other program's database.
        QSqlQuery tables(db);
        if (tables.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) && tables.next() &&
            tables.value(0).toInt() > 0) {
            check.State = TState::Foreign;
            return check;
        }
    }
    check.State = version == kSchemaVersion ? TState::Current : TState::Older;
    return check;
}

QString THistory::SetAside(const QString& Path, const QString& Why) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = Path + QLatin1Char('.') + Why + QLatin1Char('-') + stamp;
    for (int i = 2; QFileInfo::exists(target); ++i)
        target = Path + QLatin1Char('.') + Why + QLatin1Char('-') + stamp + QLatin1Char('-') +
                 QString::number(i);
    if (::rename(QFile::encodeName(Path).constData(), QFile::encodeName(target).constData()) != 0)
        return {};
    // A journal left beside the new file would be played into it: it goes with its file.
    for (const char* journal : {"-wal", "-journal"}) {
        const QString from = Path + QLatin1String(journal);
        if (QFileInfo::exists(from))
            ::rename(QFile::encodeName(from).constData(),
                     QFile::encodeName(target + QLatin1String(journal)).constData());
    }
    QFile::remove(Path + QStringLiteral("-shm"));
    return target;
}

void THistory::SetThreadStarter(TThreadStarter Starter) {
    const std::lock_guard lock(gSeamMutex);
    gStarter = std::move(Starter);
}

void THistory::SetRetry(std::chrono::milliseconds First, std::chrono::milliseconds Most) {
    const std::lock_guard lock(gSeamMutex);
    gRetryFirst = First;
    gRetryMost = Most;
}

THistory::THistory(QString Path, std::size_t QueueBound)
    : Clock([] { return QDateTime::currentSecsSinceEpoch(); }), FPath(std::move(Path)),
      FConnection(NewConnectionName()), FContext(std::make_unique<QObject>()),
      FQueueBound(std::max<std::size_t>(QueueBound, 1)) {
    TThreadStarter starter;
    {
        const std::lock_guard lock(gSeamMutex);
        starter = gStarter;
    }
    // Out of threads (a process limit reached), the watch goes on without its history.
    try {
        FThread = starter ? starter([this] { Run(); }) : std::thread([this] { Run(); });
        FRunning = FThread.joinable();
        if (!FRunning)
            Report(QStringLiteral("History not kept: its writer did not start"));
    } catch (const std::exception& E) {
        Report(QStringLiteral("History not kept: its writer cannot start (%1)")
                   .arg(QString::fromLocal8Bit(E.what())));
    }
}

THistory::~THistory() {
    if (!FThread.joinable())
        return;
    {
        std::lock_guard lock(FMutex);
        FStop = true;
    }
    FWake.notify_all();
    FThread.join();
}

void THistory::DropOldest(std::size_t Keep) {
    while (FQueue.size() > Keep) {
        FQueue.pop_front();
        ++FDropped;
        ++FWritten;
    }
}

void THistory::Push(TRecord Record) {
    bool wake = false;
    {
        std::lock_guard lock(FMutex);
        ++FHanded;
        if (!FRunning) {
            ++FWritten; // given up: no writer
            return;
        }
        // The writer takes the whole queue when it wakes: one wake-up for a burst of lines.
        wake = FQueue.empty();
        FQueue.push_back(std::move(Record));
        DropOldest(FQueueBound);
    }
    if (wake)
        FWake.notify_one();
}

void THistory::Started(const AnsiString& Network) {
    FNetwork = ToQ(Network);
    TRecord r;
    r.Network = FNetwork;
    r.At = Clock();
    r.Kind = QStringLiteral("start");
    Push(std::move(r));
}

void THistory::Stopped() {
    TRecord r;
    r.Network = FNetwork;
    r.At = Clock();
    r.Kind = QStringLiteral("stop");
    Push(std::move(r));
}

void THistory::Line(const TWatchLine& Line) {
    TRecord r;
    r.Network = FNetwork;
    r.At = Clock();
    switch (Line.What) {
    case TEvent::SplitFound:
    case TEvent::SplitOver:
        r.What = Line.What == TEvent::SplitFound ? TRecord::TWhat::Found : TRecord::TWhat::Over;
        r.Server = ToQ(Line.Server);
        Push(std::move(r));
        return;
    case TEvent::ConnectionLost:
        r.Kind = QStringLiteral("lost");
        break;
    case TEvent::Reconnected:
        r.Kind = QStringLiteral("reconnected");
        break;
    case TEvent::ServersLost:
        r.Kind = QStringLiteral("servers_lost");
        break;
    case TEvent::ServersBack:
        r.Kind = QStringLiteral("servers_back");
        break;
    case TEvent::LinksHidden:
    case TEvent::LinksLag:
    case TEvent::LinksRefused:
    case TEvent::LusersRefused:
    case TEvent::ListingTooLong:
        r.Kind = QStringLiteral("note");
        break;
    default:
        return;
    }
    r.Text = ToQ(Line.Text);
    if (Line.Count)
        r.Count = int(*Line.Count);
    Push(std::move(r));
}

TWatchListener THistory::Listener() {
    return {.Started = [this](const AnsiString& Network) { Started(Network); },
            .Stopped = [this] { Stopped(); },
            .Event = [this](const TWatchLine& E) { Line(E); }};
}

bool THistory::Flush(int TimeoutMs) {
    std::unique_lock lock(FMutex);
    const std::uint64_t target = FHanded;
    return FDone.wait_for(lock, std::chrono::milliseconds(TimeoutMs),
                          [&] { return FWritten >= target; });
}

void THistory::Report(const QString& Text) {
    QObject* context = FContext.get();
    QMetaObject::invokeMethod(
        context,
        [this, Text] {
            Guarded([&] {
                if (OnReport)
                    OnReport(FromQ(Text));
            });
        },
        Qt::QueuedConnection);
}

void THistory::Run() {
    TOutcome opened = Open();
    std::chrono::milliseconds first, most;
    {
        const std::lock_guard lock(gSeamMutex);
        first = gRetryFirst;
        most = gRetryMost;
    }
    std::chrono::milliseconds wait = first;
    bool retrying = false;
    for (;;) {
        std::deque<TRecord> batch;
        bool stopping = false;
        {
            std::unique_lock lock(FMutex);
            if (retrying)
                FWake.wait_for(lock, wait, [&] { return FStop; });
            else
                FWake.wait(lock, [&] { return FStop || !FQueue.empty(); });
            stopping = FStop;
            if (FQueue.empty())
                break;
            batch.swap(FQueue);
        }
        if (opened == TOutcome::Busy)
            opened = Open();
        const TOutcome outcome = opened == TOutcome::Done ? Write(batch) : opened;
        // A lock is waited out with what is to be written kept; at the stop it is tried once.
        if (outcome == TOutcome::Busy && !stopping) {
            if (!FWaitTold) {
                FWaitTold = true;
                Report(QStringLiteral("History waits: the file is locked by another program"));
            }
            {
                std::lock_guard lock(FMutex);
                batch.insert(batch.end(), std::make_move_iterator(FQueue.begin()),
                             std::make_move_iterator(FQueue.end()));
                FQueue.swap(batch);
                DropOldest(FQueueBound);
            }
            wait = retrying ? std::min(wait * 2, most) : first;
            retrying = true;
            continue;
        }
        retrying = false;
        std::uint64_t dropped = 0;
        if (outcome == TOutcome::Done) {
            std::lock_guard lock(FMutex);
            dropped = std::exchange(FDropped, 0);
        }
        // Told before the batch counts as written: whoever flushed hears of it.
        if (dropped > 0)
            Report(QStringLiteral("History dropped the %1 oldest events: more waited to be "
                                  "written than it keeps")
                       .arg(dropped));
        {
            std::lock_guard lock(FMutex);
            FWritten += batch.size();
        }
        FDone.notify_all();
    }
    DropConnection(FConnection);
}

THistory::TOutcome THistory::Open() {
    // The folder and the file as the settings store takes its own: nothing reached through
    // a folder others may write, nor through a link planted at the file's name.
    const std::string problem = PrivateFileProblem(FromQ(FPath));
    if (!problem.empty()) {
        Report(QStringLiteral("History not kept: %1").arg(ToQ(problem)));
        return TOutcome::Failed;
    }
    const TCheck check = Check(FPath, kWriterBusyMs);
    QString aside;
    switch (check.State) {
    case TState::Busy:
        return TOutcome::Busy;
    case TState::Unusable:
        Report(QStringLiteral("History not kept: %1").arg(check.Reason));
        return TOutcome::Failed;
    case TState::Damaged:
    case TState::Foreign:
        aside = SetAside(FPath, QStringLiteral("damaged"));
        if (aside.isEmpty()) {
            Report(QStringLiteral("History not kept: %1 is damaged and cannot be set aside")
                       .arg(FPath));
            return TOutcome::Failed;
        }
        Report(QStringLiteral("History damaged (%1): set aside as %2, a new one begun")
                   .arg(check.State == TState::Foreign ? QStringLiteral("not a corvane history")
                                                       : check.Reason,
                        aside));
        break;
    case TState::Newer:
        aside = SetAside(FPath, QStringLiteral("newer"));
        if (aside.isEmpty()) {
            Report(QStringLiteral("History not kept: %1 is of a newer version and cannot be set "
                                  "aside")
                       .arg(FPath));
            return TOutcome::Failed;
        }
        Report(QStringLiteral("History of a newer version (%1): set aside as %2, a new one begun")
                   .arg(check.Version)
                   .arg(aside));
        break;
    default:
        break;
    }

    QSqlDatabase db = OpenSqlite(FConnection, FPath, kWriterBusyMs);
    QString error;
    TSqlTrouble trouble = TSqlTrouble::Other;
    // A lock met on the way is waited out: the connection goes and the opening starts over.
    const auto fail = [&](const QString& Why) {
        db = QSqlDatabase();
        DropConnection(FConnection);
        if (trouble == TSqlTrouble::Busy)
            return TOutcome::Busy;
        Report(QStringLiteral("History not kept: %1").arg(Why));
        return TOutcome::Failed;
    };
    if (!db.isOpen()) {
        trouble = SqlTroubleOf(db.lastError());
        return fail(SqlErrorText(db.lastError()));
    }
    // WAL: readers (the History window, another watch) never wait for the writer; with
    // synchronous NORMAL a commit survives the program being killed, if not a power cut.
    if (!ExecAll(db, QStringLiteral("PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL"), error,
                 &trouble))
        return fail(error);
    // Another watch may be migrating the same file: the step runs under the write lock and
    // looks at the version again there.
    for (;;) {
        if (!ExecAll(db, QStringLiteral("BEGIN IMMEDIATE"), error, &trouble))
            return fail(error);
        const std::optional<int> version = UserVersion(db, error, &trouble);
        if (!version || *version > kSchemaVersion) {
            QString ignored;
            ExecAll(db, QStringLiteral("ROLLBACK"), ignored);
            if (version)
                trouble = TSqlTrouble::Other;
            return fail(version ? QStringLiteral("a newer version began it meanwhile") : error);
        }
        if (*version == kSchemaVersion) {
            if (!ExecAll(db, QStringLiteral("COMMIT"), error, &trouble))
                return fail(error);
            break;
        }
        if (!ExecAll(db, QString::fromLatin1(kSteps[*version]), error, &trouble) ||
            !ExecAll(db, QStringLiteral("PRAGMA user_version=%1").arg(*version + 1), error,
                     &trouble) ||
            !ExecAll(db, QStringLiteral("COMMIT"), error, &trouble)) {
            QString ignored;
            ExecAll(db, QStringLiteral("ROLLBACK"), ignored);
            return fail(error);
        }
    }
    return TOutcome::Done;
}

THistory::TOutcome THistory::Write(std::deque<TRecord>& Batch) {
    QSqlDatabase db = QSqlDatabase::database(FConnection, false);
    QString error;
    // A name compares as SameText does: ASCII letters without regard to case.
    const auto key = [](const TRecord& r) {
        QString k = r.Network + QLatin1Char('\n') + r.Server;
        for (QChar& c : k) {
            if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
                c = QChar(c.unicode() - 'a' + 'A');
        }
        return k;
    };
    // Changed as the batch goes; kept only once it is committed.
    QHash<QString, QList<qint64>> open = FOpen;
    TSqlTrouble trouble = TSqlTrouble::Other;
    bool ok = ExecAll(db, QStringLiteral("BEGIN IMMEDIATE"), error, &trouble);
    QSqlQuery insertSplit(db), closeSplit(db), insertEvent(db);
    ok = ok &&
         insertSplit.prepare(
             QStringLiteral("INSERT INTO splits (network, server, found_at) VALUES (?, ?, ?)")) &&
         closeSplit.prepare(QStringLiteral("UPDATE splits SET over_at = ? WHERE id = ?")) &&
         insertEvent.prepare(QStringLiteral(
             "INSERT INTO events (network, at, kind, text, count) VALUES (?, ?, ?, ?, ?)"));
    for (const TRecord& r : Batch) {
        if (!ok)
            break;
        QSqlQuery* q = nullptr;
        switch (r.What) {
        case TRecord::TWhat::Found:
            q = &insertSplit;
            q->bindValue(0, r.Network);
            q->bindValue(1, r.Server);
            q->bindValue(2, r.At);
            ok = q->exec();
            if (ok)
                open[key(r)] << q->lastInsertId().toLongLong();
            break;
        case TRecord::TWhat::Over: {
            // The rows of this server that this watch found: rows of other runs are not its.
            for (const qint64 id : open.take(key(r))) {
                if (!ok)
                    break;
                closeSplit.bindValue(0, r.At);
                closeSplit.bindValue(1, id);
                ok = closeSplit.exec();
                q = &closeSplit;
            }
            break;
        }
        case TRecord::TWhat::Event:
            q = &insertEvent;
            q->bindValue(0, r.Network);
            q->bindValue(1, r.At);
            q->bindValue(2, r.Kind);
            q->bindValue(3, r.Text.isNull() ? QStringLiteral("") : r.Text); // NULL otherwise
            q->bindValue(4, r.Count ? QVariant(*r.Count) : QVariant(QMetaType(QMetaType::Int)));
            ok = q->exec();
            break;
        }
        if (!ok && q) {
            error = SqlErrorText(q->lastError());
            trouble = SqlTroubleOf(q->lastError());
        }
    }
    insertSplit.finish();
    closeSplit.finish();
    insertEvent.finish();
    ok = ok && ExecAll(db, QStringLiteral("COMMIT"), error, &trouble);
    if (!ok) {
        QString ignored;
        ExecAll(db, QStringLiteral("ROLLBACK"), ignored);
        // Nothing of the batch is kept: it is written again once the lock is free.
        if (trouble == TSqlTrouble::Busy)
            return TOutcome::Busy;
        if (!FWriteFailed)
            Report(QStringLiteral("History not written: %1").arg(error));
        FWriteFailed = true;
        return TOutcome::Failed;
    }
    FOpen = std::move(open);
    return TOutcome::Done;
}

} // namespace corvane
