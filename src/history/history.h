#pragma once
// The history: every split with its times and the watch's own events, kept in a SQLite file
// ($XDG_DATA_HOME/corvane/history.sqlite3). Lines are handed over as they are written and a
// thread of its own writes them, each batch in one transaction, so that the caller never
// waits for the disk. A file that SQLite calls damaged, or of a newer schema, is renamed, never
// written; a file another program holds locked is waited for, what is to be written kept.
// Whatever goes wrong, the watch goes on: without its thread the history is not kept.

#include "core/watch_hub.h"

#include <QHash>
#include <QList>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QObject;

namespace corvane {

class THistory {
public:
    // Opens (or begins) the file at Path on the writing thread; what goes wrong there is told
    // through OnReport. The thread that makes the history must run a Qt event loop.
    // At most QueueBound records wait for a locked file; past it the oldest are dropped.
    explicit THistory(QString Path, std::size_t QueueBound = kQueueBound);
    // Writes what is still queued, then closes the file.
    ~THistory();
    THistory(const THistory&) = delete;
    THistory& operator=(const THistory&) = delete;

    // A line for the message list (a file set aside, a write that failed); told at most once
    // for each kind of trouble, on the thread that made the history, from its event loop.
    std::function<void(const AnsiString& Text)> OnReport;

    // A watch of Network (the Server setting) starts; the lines after it belong to it.
    void Started(const AnsiString& Network);
    void Stopped();
    // Keeps what the event tells: a split found or over, a connection lost or back, a note
    // or a server count of the network. Other events are not kept.
    void Line(const TWatchLine& Line);
    // Started, Stopped and Line, for a TWatchHub.
    TWatchListener Listener();
    // The splits earlier watches of this address left with their end unknown, told once a run
    // has started and the file is read, while the run lasts (for TWatch::Inherit). The run's
    // split over of one of those servers closes its row.
    std::function<void(std::vector<TLeftSplit> Splits)> OnLeft;
    // Waits until everything handed over so far is written or given up; false on timeout.
    bool Flush(int TimeoutMs = 30000);

    // Unix seconds of now; tests set their own.
    std::function<qint64()> Clock;

    static constexpr int kSchemaVersion = 5;
    static constexpr std::size_t kQueueBound = 100000;
    // $XDG_DATA_HOME/corvane/history.sqlite3, ~/.local/share/corvane/ without the variable.
    static QString DefaultPath();

    // What a file holds, as the opening judges it.
    // Busy: another connection holds it locked; Unusable: it cannot be opened or read for
    // some other reason (no right to it, a failing disk), which no renaming mends.
    enum class TState { Missing, Current, Older, Newer, Damaged, Foreign, Busy, Unusable };
    struct TCheck {
        TState State = TState::Missing;
        int Version = 0;
        QString Reason; // for Damaged, Busy, Unusable
    };
    // Looks at the file without writing to it.
    static TCheck Check(const QString& Path, int BusyMs = 5000);
    // Renames the file (and its journal) to Path.<Why>-<local time>; the new name, or empty.
    static QString SetAside(const QString& Path, const QString& Why);

    // The seam for a machine out of threads: makes the writer's thread, or raises.
    using TThreadStarter = std::function<std::thread(std::function<void()> Work)>;
    static void SetThreadStarter(TThreadStarter Starter);
    // How long the writer waits for a locked file: First, doubled up to Most. Tests shorten it.
    static void SetRetry(std::chrono::milliseconds First, std::chrono::milliseconds Most);

    struct TRecord;

private:
    enum class TOutcome { Done, Busy, Failed };
    void Push(TRecord Record);
    void Run();
    TOutcome Open();
    TOutcome Write(std::deque<TRecord>& Batch);
    void Report(const QString& Text);
    // Takes the given-up records off the queue and counts them as done; under FMutex.
    void DropOldest(std::size_t Keep);

    QString FPath;
    QString FConnection;
    QString FNetwork; // of the run: the server's name for it once told, else FAddress
    QString FAddress;
    std::unique_ptr<QObject> FContext; // on the owner's thread: reports are told through it
    const std::size_t FQueueBound;
    bool FWriteFailed = false; // writing thread only
    bool FWaitTold = false;    // writing thread only
    struct TOpen;
    // The splits by the count alone a stop left open, with the address: the same detector
    // goes on with them if the next run of this history watches it again. Writing thread only.
    std::unique_ptr<TOpen> FHeld;
    QString FHeldAddress;
    // Started and Stopped each begin a new one: splits left are told only to the run they
    // were read for. The owner's thread only.
    std::uint64_t FRun = 0;
    void TellLeft(std::uint64_t Run, std::vector<TLeftSplit> Splits);
    std::unique_ptr<TOpen> FOpen; // writing thread only

    std::mutex FMutex;
    std::condition_variable FWake;
    std::condition_variable FDone;
    std::deque<TRecord> FQueue;
    std::uint64_t FHanded = 0;
    std::uint64_t FWritten = 0; // or given up
    std::uint64_t FDropped = 0; // since it was last told
    bool FStop = false;
    bool FRunning = false; // a writer took the lines; without one they are dropped
    std::thread FThread;
};

} // namespace corvane
