// One piece, though long: what the caller hands over (the events as records), the file's
// checks and schema, and the writing thread that owns the one connection all meet in the
// records' queue and the rows still open; apart, each would reach into the others' state.
#include "history.h"

#include "platform/private_files.h"
#include "platform/report.h"
#include "platform/visible.h"
#include "splits.h"
#include "sql_connection.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cstdio>

namespace corvane {

struct THistory::TRecord {
    // Lost, Back: servers gone or back by the count alone, an event and a split without a
    // name; Stop: the event, and every split this run left open ends unknown.
    // Still: a split an earlier watch left is still missing.
    enum class TWhat { Found, Over, Lost, Back, Stop, Still, Event } What = TWhat::Event;
    QString Network; // as the server names it, else the address
    QString Address; // "<host>:<port>" the watch connected to
    QString Server;  // Found, Over
    qint64 At = 0;
    // The evidence, Unix seconds, where the watch gave it.
    std::optional<qint64> LastSeenAt, FoundAt, LastMissingAt, OverAt;
    bool EndBlind = false;                    // Over, Back: the end fell in a time without answers
    bool Nameable = false;                    // Lost: a listing may name the servers later
    std::shared_ptr<const TStringList> Among; // Lost: the listing they were among
    bool Left = false;                        // Back: of servers an earlier watch counted
    QString Kind; // Event: start, stop, lost, reconnected, note, servers_lost, servers_back
    QString Text;
    std::optional<int> Count;
    std::uint64_t Run = 0; // start: the run it begins
    QString Root;          // Found: the root of its part of the network, where known
    std::optional<qint64> Users;
};

// The splits this history opened in the present run and that are not over yet.
struct THistory::TOpen {
    QHash<QString, QList<qint64>> Named; // by server, as SameText compares names
    // Of those, the rows earlier watches left that no listing of this run has lacked yet: a
    // stop says nothing new of them.
    QSet<qint64> Taken;
    struct TCounted {
        qint64 Id;
        int Count;
        bool Nameable;
        std::shared_ptr<const TStringList> Among = {}; // the listing they were among
        bool Left = false; // an earlier watch's: only a back of those closes it
    };
    std::vector<TCounted> Counted; // oldest first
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
    // The four times of a split's evidence, the address beside the network's name, splits
    // seen by the count alone (no server name, their count), and an end not seen. Old rows
    // have only the times of their lines: those stand for the evidence.
    "ALTER TABLE splits ADD COLUMN address TEXT;"
    "ALTER TABLE splits ADD COLUMN count INTEGER;"           // servers of a split with no name
    "ALTER TABLE splits ADD COLUMN last_seen_at INTEGER;"    // the last answer that had it
    "ALTER TABLE splits ADD COLUMN last_missing_at INTEGER;" // the last that lacked it
    "ALTER TABLE splits ADD COLUMN end_unknown INTEGER NOT NULL DEFAULT 0;" // its watch stopped
    "UPDATE splits SET address = network, last_seen_at = found_at, last_missing_at = over_at;"
    "ALTER TABLE events ADD COLUMN address TEXT;"
    "UPDATE events SET address = network;",
    // The part of the network each split left with, where the listing told its tree: the
    // highest server that left with it, and on that server's own row the users they took.
    "ALTER TABLE splits ADD COLUMN root TEXT;"
    "ALTER TABLE splits ADD COLUMN users INTEGER;",
    // An end that fell in a time without answers: said as the lower bound of the duration.
    // Old rows were told with both bounds.
    "ALTER TABLE splits ADD COLUMN end_blind INTEGER NOT NULL DEFAULT 0;",
    // A split by the count alone that a stop left open: the names of the listing its servers
    // were among, one a line, for the next watch to tell them back by.
    "ALTER TABLE splits ADD COLUMN among TEXT;",
};
// A step added without raising kSchemaVersion, or the reverse, stops the build: Open picks its
// step by the file's version.
static_assert(std::size(kSteps) == THistory::kSchemaVersion);

// Atomic because names are made in the thread that constructs a THistory and, through Check, in
// its writer thread.
std::atomic<int> gConnections{0};

// The writer waits this long for a lock inside SQLite before it backs off on its own: long
// enough for another watch's commit, short enough that a stop is not held up.
constexpr int kWriterBusyMs = 1000;

std::mutex gSeamMutex;
THistory::TThreadStarter gStarter;
std::chrono::milliseconds gRetryFirst{250};
std::chrono::milliseconds gRetryMost{8000};

// The names of a listing one a line, and back: a name has no line break.
std::string Join(const TStringList& Names) {
    std::string out;
    for (const AnsiString& n : Names) {
        out += n;
        out += '\n';
    }
    return out;
}

TStringList Split(const std::string& Text) {
    TStringList names;
    std::size_t from = 0;
    for (std::size_t at; (at = Text.find('\n', from)) != std::string::npos; from = at + 1)
        names.push_back(Text.substr(from, at - from));
    return names;
}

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
    // The version and the tables in one read: another watch may be beginning the file, and a
    // version read before its first step with tables counted after it reads as someone else's.
    if (!v.exec(QStringLiteral("SELECT user_version, (SELECT count(*) FROM sqlite_master) FROM "
                               "pragma_user_version")) ||
        !v.next())
        return failed(v.lastError());
    const int version = v.value(0).toInt();
    const bool tables = v.value(1).toInt() > 0;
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
    // Version 0 is a file nothing has been written to yet, unless it has tables: then it is
    // some other program's database.
    if (version == 0 && tables) {
        check.State = TState::Foreign;
        return check;
    }
    check.State = version == kSchemaVersion ? TState::Current : TState::Older;
    return check;
}

// Gives the file's new path, or an empty string when it could not be moved. A second file set
// aside within the same second gets "-2" at its end, the next "-3", so no earlier one is
// overwritten.
QString THistory::SetAside(const QString& Path, const QString& Why) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = Path + QLatin1Char('.') + Why + QLatin1Char('-') + stamp;
    for (int i = 2; QFileInfo::exists(target); ++i)
        target = Path + QLatin1Char('.') + Why + QLatin1Char('-') + stamp + QLatin1Char('-') +
                 QString::number(i);
    // The database moves first: if that fails, its journals are still beside it and nothing has
    // changed.
    if (::rename(QFile::encodeName(Path).constData(), QFile::encodeName(target).constData()) != 0)
        return {};
    // A journal left beside the new file would be played into it: it goes with its file.
    for (const char* journal : {"-wal", "-journal"}) {
        // SQLite finds a journal by the database's name plus this suffix, so the moved journal has
        // to follow the new name.
        const QString from = Path + QLatin1String(journal);
        if (QFileInfo::exists(from))
            ::rename(QFile::encodeName(from).constData(),
                     QFile::encodeName(target + QLatin1String(journal)).constData());
    }
    // Only an index over the -wal file, which SQLite builds again when it needs it.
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
      FQueueBound(std::max<std::size_t>(QueueBound, 1)), FOpen(std::make_unique<TOpen>()) {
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
    // Until the server names its network, the address stands for it.
    FNetwork = FAddress = ToQ(Network);
    TRecord r;
    r.Run = ++FRun;
    r.Network = FNetwork;
    r.Address = FAddress;
    r.At = Clock();
    r.Kind = QStringLiteral("start");
    Push(std::move(r));
}

void THistory::TellLeft(std::uint64_t Run, std::vector<TLeftSplit> Splits) {
    QMetaObject::invokeMethod(
        FContext.get(),
        [this, Run, splits = std::move(Splits)]() mutable {
            Guarded([&] {
                if (Run == FRun && OnLeft)
                    OnLeft(std::move(splits));
            });
        },
        Qt::QueuedConnection);
}

void THistory::Stopped() {
    ++FRun;
    TRecord r;
    r.What = TRecord::TWhat::Stop;
    r.Network = FNetwork;
    r.Address = FAddress;
    r.At = Clock();
    r.Kind = QStringLiteral("stop");
    Push(std::move(r));
}

namespace {

std::optional<qint64> UnixOf(const std::optional<TWallTime>& T) {
    if (!T)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(T->time_since_epoch()).count();
}

} // namespace

void THistory::Line(const TWatchLine& Line) {
    if (!Line.NetworkName.empty())
        FNetwork = ToQ(Line.NetworkName);
    TRecord r;
    r.Network = FNetwork;
    r.Address = FAddress;
    r.At = Clock();
    r.LastSeenAt = UnixOf(Line.Times.LastSeenAt);
    r.FoundAt = UnixOf(Line.Times.FoundAt);
    r.LastMissingAt = UnixOf(Line.Times.LastMissingAt);
    r.OverAt = UnixOf(Line.Times.OverAt);
    r.EndBlind = Line.Times.EndBlind;
    // Whole seconds as the line says them: the history gives the line's duration and bounds,
    // not those of its times cut to seconds one by one.
    if (r.FoundAt && Line.More->Seconds)
        r.OverAt = *r.FoundAt + *Line.More->Seconds;
    if (r.FoundAt && Line.More->MinSeconds)
        r.LastMissingAt = *r.FoundAt + *Line.More->MinSeconds;
    if (r.OverAt && Line.More->MaxSeconds)
        r.LastSeenAt = *r.OverAt - *Line.More->MaxSeconds;
    switch (Line.What) {
    case TEvent::StillSplit:
        r.What = TRecord::TWhat::Still;
        r.Server = ToQ(Line.Server);
        Push(std::move(r));
        return;
    case TEvent::SplitFound:
    case TEvent::SplitOver:
        r.What = Line.What == TEvent::SplitFound ? TRecord::TWhat::Found : TRecord::TWhat::Over;
        r.Server = ToQ(Line.Server);
        r.Root = ToQ(Line.More->Root);
        r.Users = Line.More->Users;
        Push(std::move(r));
        return;
    case TEvent::ConnectionLost:
        r.Kind = QStringLiteral("lost");
        break;
    case TEvent::Reconnected:
        r.Kind = QStringLiteral("reconnected");
        break;
    case TEvent::ServersLost:
        r.What = TRecord::TWhat::Lost;
        r.Nameable = Line.More->Lost == TLostWhy::NotYetListed;
        r.Among = Line.More->Among;
        r.Kind = QStringLiteral("servers_lost");
        break;
    case TEvent::ServersBack:
        r.What = TRecord::TWhat::Back;
        r.Left = Line.More->Left;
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
    if (Line.More->Count)
        r.Count = int(*Line.More->Count);
    Push(std::move(r));
}

TWatchListener THistory::Listener() {
    return {.Started = [this](const AnsiString& Network) { Started(Network); },
            .Stopped = [this] { Stopped(); },
            .Event = [this](const TWatchLine& E) { Line(E); }};
}

// Waits for the records handed over before the call, not for later ones: with 5 handed and 3 done
// it waits for 5, even if a sixth arrives. True means the writer is past them, not that they were
// stored, as Run also counts a batch that Write gave up.
bool THistory::Flush(int TimeoutMs) {
    std::unique_lock lock(FMutex);
    const std::uint64_t target = FHanded;
    return FDone.wait_for(lock, std::chrono::milliseconds(TimeoutMs),
                          [&] { return FWritten >= target; });
}

// Called on the writer thread. The text is captured by value because the call runs later, from the
// event loop of FContext's thread.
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
    const auto key = [](const QString& Server) {
        QString k = Server;
        for (QChar& c : k) {
            if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
                c = QChar(c.unicode() - 'a' + 'A');
        }
        return k;
    };
    const auto value = [](const std::optional<qint64>& T) {
        return T ? QVariant(*T) : QVariant(QMetaType(QMetaType::LongLong));
    };
    const auto RootOf = [](const TRecord& R) {
        return R.Root.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(R.Root);
    };
    const auto UsersOf = [&value](const TRecord& R) { return value(R.Users); };
    // Changed as the batch goes; kept only once it is committed.
    TOpen open = *FOpen;
    TSqlTrouble trouble = TSqlTrouble::Other;
    bool ok = ExecAll(db, QStringLiteral("BEGIN IMMEDIATE"), error, &trouble);
    QSqlQuery insertSplit(db), closeSplit(db), nameSplit(db), recount(db), endUnknown(db),
        insertEvent(db), inherited(db), among(db);
    ok = ok &&
         insertSplit.prepare(QStringLiteral(
             "INSERT INTO splits (network, address, server, count, last_seen_at, found_at, "
             "last_missing_at, over_at, root, users, end_blind) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
             "?, ?, ?)")) &&
         closeSplit.prepare(QStringLiteral(
             "UPDATE splits SET last_seen_at = coalesce(?, last_seen_at), found_at = "
             "coalesce(?, found_at), last_missing_at = ?, over_at = ?, end_unknown = 0, "
             "end_blind = ? WHERE id = ?")) &&
         nameSplit.prepare(QStringLiteral(
             "UPDATE splits SET server = ?, count = NULL, last_seen_at = coalesce(?, "
             "last_seen_at), found_at = coalesce(?, found_at), root = ?, users = ? WHERE id = "
             "?")) &&
         recount.prepare(QStringLiteral("UPDATE splits SET count = ? WHERE id = ?")) &&
         // Seen missing up to the stop at least: the stop is the end's lower bound.
         endUnknown.prepare(QStringLiteral(
             "UPDATE splits SET end_unknown = 1, last_missing_at = max(coalesce(last_missing_at, "
             "found_at), ?) WHERE id = ?")) &&
         insertEvent.prepare(QStringLiteral("INSERT INTO events (network, address, at, kind, "
                                            "text, count) VALUES (?, ?, ?, ?, ?, ?)")) &&
         inherited.prepare(QStringLiteral(
             "SELECT id, server, coalesce(last_seen_at, found_at), found_at, "
             "coalesce(last_missing_at, found_at), count, among FROM splits WHERE address = ? "
             "AND end_unknown = 1 AND over_at IS NULL AND (server != '' OR among IS NOT NULL) "
             "ORDER BY id")) &&
         among.prepare(QStringLiteral("UPDATE splits SET among = ? WHERE id = ?"));
    // Changed as the batch goes, as open is; told once it is committed.
    std::unique_ptr<TOpen> held = FHeld ? std::make_unique<TOpen>(*FHeld) : nullptr;
    QString heldAddress = FHeldAddress;
    std::vector<std::pair<std::uint64_t, std::vector<TLeftSplit>>> left;
    QSqlQuery* failed = nullptr;
    const auto run = [&](QSqlQuery& q, std::initializer_list<QVariant> Values) {
        if (!ok)
            return false;
        int i = 0;
        for (const QVariant& v : Values)
            q.bindValue(i++, v);
        ok = q.exec();
        if (!ok)
            failed = &q;
        return ok;
    };
    const auto insert = [&](const TRecord& r, const QVariant& Server, const QVariant& Count,
                            bool Over) {
        const qint64 found = r.FoundAt.value_or(r.At);
        QVariant over = value({}), missing = value({});
        if (Over) {
            const qint64 at = r.OverAt.value_or(r.At);
            over = at;
            missing = r.LastMissingAt.value_or(at);
        }
        run(insertSplit, {r.Network, r.Address, Server, Count, r.LastSeenAt.value_or(found), found,
                          missing, over, RootOf(r), UsersOf(r), Over && r.EndBlind ? 1 : 0});
        return ok ? insertSplit.lastInsertId().toLongLong() : 0;
    };
    const auto close = [&](const TRecord& r, qint64 Id) {
        const qint64 over = r.OverAt.value_or(r.At);
        run(closeSplit, {value(r.LastSeenAt), value(r.FoundAt), r.LastMissingAt.value_or(over),
                         over, r.EndBlind ? 1 : 0, Id});
    };
    const auto event = [&](const TRecord& r) {
        run(insertEvent, {r.Network, r.Address, r.At, r.Kind,
                          r.Text.isNull() ? QStringLiteral("") : r.Text, // NULL otherwise
                          r.Count ? QVariant(*r.Count) : QVariant(QMetaType(QMetaType::Int))});
    };
    for (const TRecord& r : Batch) {
        if (!ok)
            break;
        switch (r.What) {
        case TRecord::TWhat::Found: {
            // A fall of the count that no listing had named yet: the first name a listing
            // gives is one of its servers.
            const auto counted = std::find_if(open.Counted.begin(), open.Counted.end(),
                                              [](const TOpen::TCounted& c) { return c.Nameable; });
            if (counted == open.Counted.end()) {
                if (const qint64 id =
                        insert(r, r.Server, QVariant(QMetaType(QMetaType::Int)), false))
                    open.Named[key(r.Server)] << id;
            } else if (counted->Count == 1) {
                run(nameSplit, {r.Server, value(r.LastSeenAt), value(r.FoundAt), RootOf(r),
                                UsersOf(r), counted->Id});
                open.Named[key(r.Server)] << counted->Id;
                open.Counted.erase(counted);
            } else {
                run(recount, {--counted->Count, counted->Id});
                if (const qint64 id =
                        insert(r, r.Server, QVariant(QMetaType(QMetaType::Int)), false))
                    open.Named[key(r.Server)] << id;
            }
            break;
        }
        case TRecord::TWhat::Over:
            // The rows of this server that this run found or took up: rows of other runs that
            // are over or of other addresses are not its.
            for (const qint64 id : open.Named.take(key(r.Server)))
                close(r, id);
            break;
        case TRecord::TWhat::Lost:
            event(r);
            if (const qint64 id = insert(r, QStringLiteral(""), r.Count.value_or(1), false))
                open.Counted.push_back({id, r.Count.value_or(1), r.Nameable, r.Among});
            break;
        case TRecord::TWhat::Back: {
            event(r);
            // The oldest falls first, of this run's or of those an earlier watch left as the
            // line says; a part of one is a split of its own, over.
            int back = r.Count.value_or(1);
            for (;;) {
                const auto it =
                    std::find_if(open.Counted.begin(), open.Counted.end(),
                                 [&](const TOpen::TCounted& c) { return c.Left == r.Left; });
                if (back <= 0 || it == open.Counted.end() || !ok)
                    break;
                TOpen::TCounted& c = *it;
                if (c.Count <= back) {
                    close(r, c.Id);
                    back -= c.Count;
                    open.Counted.erase(it);
                    continue;
                }
                run(recount, {c.Count - back, c.Id});
                insert(r, QStringLiteral(""), back, true);
                c.Count -= back;
                back = 0;
            }
            break;
        }
        case TRecord::TWhat::Still:
            for (const qint64 id : open.Named.value(key(r.Server)))
                open.Taken.remove(id);
            break;
        case TRecord::TWhat::Stop:
            event(r);
            // Never left open: what this run did not see end ends unknown, from the stop on.
            for (const QList<qint64>& ids : std::as_const(open.Named)) {
                for (const qint64 id : ids) {
                    if (!open.Taken.contains(id))
                        run(endUnknown, {r.At, id});
                }
            }
            held = std::make_unique<TOpen>();
            for (const TOpen::TCounted& c : open.Counted) {
                // Those an earlier watch left this run saw nothing of.
                if (c.Left)
                    continue;
                run(endUnknown, {r.At, c.Id});
                if (c.Among)
                    run(among, {QString::fromStdString(Join(*c.Among)), c.Id});
                held->Counted.push_back(c);
            }
            heldAddress = r.Address;
            open = TOpen();
            break;
        case TRecord::TWhat::Event:
            event(r);
            if (r.Kind == QLatin1String("start") && run(inherited, {r.Address})) {
                // What earlier watches of this address left open is this run's to close.
                const auto wall = [&](int Column) {
                    return TWallTime(std::chrono::seconds(inherited.value(Column).toLongLong()));
                };
                // The same watch goes on counting what it counted before.
                if (held && heldAddress == r.Address)
                    open.Counted = std::move(held->Counted);
                held.reset();
                std::vector<TLeftSplit> splits;
                while (inherited.next()) {
                    const qint64 id = inherited.value(0).toLongLong();
                    const QString server = inherited.value(1).toString();
                    if (server.isEmpty()) {
                        if (std::any_of(open.Counted.begin(), open.Counted.end(),
                                        [id](const TOpen::TCounted& c) { return c.Id == id; }))
                            continue;
                        const int count = std::max(1, inherited.value(5).toInt());
                        auto names = std::make_shared<const TStringList>(
                            Split(inherited.value(6).toString().toStdString()));
                        open.Counted.push_back({id, count, false, names, true});
                        splits.push_back({{}, wall(2), wall(3), wall(4), count, std::move(names)});
                        continue;
                    }
                    open.Named[key(server)] << id;
                    open.Taken.insert(id);
                    splits.push_back({FromQ(server), wall(2), wall(3), wall(4)});
                }
                if (!splits.empty())
                    left.emplace_back(r.Run, std::move(splits));
            }
            break;
        }
    }
    if (failed) {
        error = SqlErrorText(failed->lastError());
        trouble = SqlTroubleOf(failed->lastError());
    }
    for (QSqlQuery* q : {&insertSplit, &closeSplit, &nameSplit, &recount, &endUnknown, &insertEvent,
                         &inherited, &among})
        q->finish();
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
    *FOpen = std::move(open);
    FHeld = std::move(held);
    FHeldAddress = heldAddress;
    for (auto& [run, splits] : left)
        TellLeft(run, std::move(splits));
    return TOutcome::Done;
}

} // namespace corvane
