#include "history.h"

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
#include <atomic>
#include <sys/stat.h>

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

QString NewConnectionName() {
    return QStringLiteral("corvane-history-%1").arg(++gConnections);
}

// One connection for the scope of a check; Qt wants it gone before its name is removed.
class TConnection {
public:
    explicit TConnection(const QString& Path)
        : FName(NewConnectionName()), FOpen(OpenSqlite(FName, Path).isOpen()) {}
    ~TConnection() { DropConnection(FName); }
    bool IsOpen() const { return FOpen; }
    QSqlDatabase Db() const { return QSqlDatabase::database(FName, false); }

private:
    QString FName;
    bool FOpen = false;
};

// Runs each statement of Sql (split at ';'); false with the error in Error.
bool ExecAll(QSqlDatabase& Db, const QString& Sql, QString& Error) {
    for (const QString& statement : Sql.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (statement.trimmed().isEmpty())
            continue;
        QSqlQuery q(Db);
        if (!q.exec(statement)) {
            Error = SqlErrorText(q.lastError());
            return false;
        }
    }
    return true;
}

std::optional<int> UserVersion(QSqlDatabase& Db, QString& Error) {
    QSqlQuery q(Db);
    if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next()) {
        Error = SqlErrorText(q.lastError());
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

THistory::TCheck THistory::Check(const QString& Path) {
    TCheck check;
    if (!QFileInfo::exists(Path))
        return check;
    TConnection c(Path);
    QSqlDatabase db = c.Db();
    QString error;
    if (!c.IsOpen()) {
        check.State = TState::Damaged;
        check.Reason = SqlErrorText(db.lastError());
        return check;
    }
    const std::optional<int> version = UserVersion(db, error);
    if (!version) {
        check.State = TState::Damaged;
        check.Reason = error;
        return check;
    }
    check.Version = *version;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA quick_check")) || !q.next()) {
        check.State = TState::Damaged;
        check.Reason = SqlErrorText(q.lastError());
        return check;
    }
    if (q.value(0).toString() != QStringLiteral("ok")) {
        check.State = TState::Damaged;
        check.Reason = q.value(0).toString();
        return check;
    }
    q.finish();
    if (*version > kSchemaVersion) {
        check.State = TState::Newer;
        return check;
    }
    if (*version == 0) {
        // Version 0 is a file nothing has been written to yet, unless it has tables: then it
        // is some other program's database.
        QSqlQuery tables(db);
        if (tables.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) && tables.next() &&
            tables.value(0).toInt() > 0) {
            check.State = TState::Foreign;
            return check;
        }
    }
    check.State = *version == kSchemaVersion ? TState::Current : TState::Older;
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

THistory::THistory(QString Path)
    : Clock([] { return QDateTime::currentSecsSinceEpoch(); }), FPath(std::move(Path)),
      FConnection(NewConnectionName()), FContext(std::make_unique<QObject>()) {
    FThread = std::thread([this] { Run(); });
}

THistory::~THistory() {
    {
        std::lock_guard lock(FMutex);
        FStop = true;
    }
    FWake.notify_all();
    FThread.join();
}

void THistory::Push(TRecord Record) {
    bool wake = false;
    {
        std::lock_guard lock(FMutex);
        // The writer takes the whole queue when it wakes: one wake-up for a burst of lines.
        wake = FQueue.empty();
        FQueue.push_back(std::move(Record));
        ++FHanded;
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
    Open();
    for (;;) {
        std::deque<TRecord> batch;
        {
            std::unique_lock lock(FMutex);
            FWake.wait(lock, [&] { return FStop || !FQueue.empty(); });
            if (FQueue.empty())
                break;
            batch.swap(FQueue);
        }
        Write(batch);
        {
            std::lock_guard lock(FMutex);
            FWritten += batch.size();
        }
        FDone.notify_all();
    }
    DropConnection(FConnection);
}

void THistory::Open() {
    const QFileInfo file(FPath);
    const QString folder = file.absolutePath();
    // The folder is the user's alone, as the settings' folder is.
    if (!QFileInfo::exists(folder)) {
        QDir().mkpath(QFileInfo(folder).absolutePath());
        ::mkdir(QFile::encodeName(folder).constData(), 0700);
    }
    const TCheck check = Check(FPath);
    QString aside;
    switch (check.State) {
    case TState::Damaged:
    case TState::Foreign:
        aside = SetAside(FPath, QStringLiteral("damaged"));
        if (aside.isEmpty()) {
            Report(QStringLiteral("History not kept: %1 is damaged and cannot be set aside")
                       .arg(FPath));
            return;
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
            return;
        }
        Report(QStringLiteral("History of a newer version (%1): set aside as %2, a new one begun")
                   .arg(check.Version)
                   .arg(aside));
        break;
    default:
        break;
    }

    QSqlDatabase db = OpenSqlite(FConnection, FPath);
    QString error;
    const auto fail = [&](const QString& Why) {
        Report(QStringLiteral("History not kept: %1").arg(Why));
        db.close();
    };
    if (!db.isOpen()) {
        fail(SqlErrorText(db.lastError()));
        return;
    }
    // WAL: readers (the History window, another watch) never wait for the writer; with
    // synchronous NORMAL a commit survives the program being killed, if not a power cut.
    if (!ExecAll(db, QStringLiteral("PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL"), error)) {
        fail(error);
        return;
    }
    // Another watch may be migrating the same file: the step runs under the write lock and
    // looks at the version again there.
    for (;;) {
        if (!ExecAll(db, QStringLiteral("BEGIN IMMEDIATE"), error)) {
            fail(error);
            return;
        }
        const std::optional<int> version = UserVersion(db, error);
        if (!version || *version > kSchemaVersion) {
            ExecAll(db, QStringLiteral("ROLLBACK"), error);
            fail(version ? QStringLiteral("a newer version began it meanwhile") : error);
            return;
        }
        if (*version == kSchemaVersion) {
            ExecAll(db, QStringLiteral("COMMIT"), error);
            break;
        }
        if (!ExecAll(db, QString::fromLatin1(kSteps[*version]), error) ||
            !ExecAll(db, QStringLiteral("PRAGMA user_version=%1").arg(*version + 1), error) ||
            !ExecAll(db, QStringLiteral("COMMIT"), error)) {
            QString ignored;
            ExecAll(db, QStringLiteral("ROLLBACK"), ignored);
            fail(error);
            return;
        }
    }
    FUsable = true;
}

void THistory::Write(std::deque<TRecord>& Batch) {
    if (!FUsable)
        return;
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
    bool ok = ExecAll(db, QStringLiteral("BEGIN IMMEDIATE"), error);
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
        if (!ok && q)
            error = SqlErrorText(q->lastError());
    }
    insertSplit.finish();
    closeSplit.finish();
    insertEvent.finish();
    ok = ok && ExecAll(db, QStringLiteral("COMMIT"), error);
    if (!ok) {
        QString ignored;
        ExecAll(db, QStringLiteral("ROLLBACK"), ignored);
        if (!FWriteFailed)
            Report(QStringLiteral("History not written: %1").arg(error));
        FWriteFailed = true;
        return;
    }
    FOpen = std::move(open);
}

} // namespace corvane
