#pragma once
// The command run for each split: started without a shell, the server's name as its last
// argument and in its environment, never waited for. At most kMaxRunning run at once; the
// rest wait their turn, and past kMaxWaiting the oldest waiting one is dropped. Each runs in
// a process group of its own, which is ended with the runner, whatever its hook left behind.

#include "platform/sysutils.h"

#include <QProcessEnvironment>
#include <QStringList>
#include <deque>
#include <functional>
#include <map>
#include <set>

class QProcess;

namespace corvane {

// Splits a command line into words as a POSIX shell does with its quoting ('...', "...",
// backslash), expanding nothing. False when a quote is left open.
bool SplitWords(const QString& Command, QStringList& Words);

// Why the hook's program cannot be run, found in PATH as the run would find it; empty when it
// can: "'name' is not found", "'path' is not a file that can be run".
AnsiString HookProgramProblem(const QString& Program);

class THookRunner {
public:
    // Command: the program and its first arguments, as SplitWords gives them.
    // Report: one line for standard error (a hook that failed, a hook dropped).
    THookRunner(QStringList Command, std::function<void(const AnsiString&)> Report);
    ~THookRunner();
    THookRunner(const THookRunner&) = delete;
    THookRunner& operator=(const THookRunner&) = delete;

    static constexpr std::size_t kMaxRunning = 8;
    static constexpr std::size_t kMaxWaiting = 1000;
    // A hook's standard output and error together, read as it writes them; past this the
    // rest is read and dropped, with one line that says so.
    static constexpr std::size_t kMaxOutput = 64 * 1024;

    // Each line a hook writes (to its standard output or error), without its line feed, with
    // the server of the split it runs for. Never corvane's own standard output: that is for
    // the list's lines alone.
    std::function<void(const AnsiString& Server, const AnsiString& Text)> OnOutput;
    // Whether a report shows a name that is not printable ASCII in its visible form, so that
    // it cannot pass for another (the text output); off, the report carries the name as the
    // hook got it (the JSON output).
    bool VisibleNames = true;

    // One run for a split of Server at Time (ISO 8601) on the network named Network, with
    // Env besides in its environment.
    void Run(const AnsiString& Server, const QString& Time, const AnsiString& Network,
             const QList<std::pair<QString, QString>>& Env = {});

    std::size_t RunningCount() const { return FRunning.size(); }
    std::size_t WaitingCount() const { return FWaiting.size(); }

private:
    struct TJob {
        AnsiString Server;
        QString Time;
        AnsiString Network;
        QList<std::pair<QString, QString>> Env;
    };
    void StartNext();
    // The server's name as a report writes it.
    AnsiString Shown(const AnsiString& Server) const;
    void Finished(QProcess* Process, const AnsiString& Server);
    // Takes what the hook wrote; at its end (Last) a line without a line feed too.
    void ReadOutput(QProcess* Process, const AnsiString& Server, bool Last);

    struct TOutput {
        AnsiString Pending; // the start of a line not ended yet
        std::size_t Taken = 0;
        bool Dropped = false;
    };
    std::map<QProcess*, TOutput> FOutput;

    QStringList FCommand;
    std::function<void(const AnsiString&)> FReport;
    std::deque<TJob> FWaiting;
    std::set<QProcess*> FRunning;
    // Made once: copying the whole environment for each split would hold the loop.
    QProcessEnvironment FEnvironment;
    // The process groups of hooks that ended while others of their group may live on.
    std::set<qint64> FGroups;
};

} // namespace corvane
