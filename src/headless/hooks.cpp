/*
 * Splits a command line into words, checks that its program can be run, and runs it as a child
 * process per split. Run puts a job in a bounded queue, and StartNext moves jobs from there into
 * child processes while fewer than kMaxRunning run. Output and endings come back as QProcess
 * signals, so an event loop has to turn: ReadOutput passes lines on, and Finished reports failures
 * and calls StartNext for the freed place. Process groups are remembered beyond the hook itself,
 * so that the destructor can also end what a hook left running.
 */
#include "hooks.h"

#include "platform/report.h"
#include "platform/visible.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QVariant>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace corvane {

// Quotes and backslashes work much as in a shell, but nothing is expanded: $HOME stays as written.
// False means a quote was left open, and Words may then hold the words before it. An empty or
// blank command gives true and no words.
bool SplitWords(const QString& Command, QStringList& Words) {
    Words.clear();
    QString word;
    // Kept apart from the word's text, since '' is a word although it is empty.
    bool inWord = false;
    for (qsizetype i = 0; i < Command.size(); ++i) {
        const QChar c = Command[i];
        if (c == u'\'') {
            const qsizetype end = Command.indexOf(u'\'', i + 1);
            if (end < 0)
                return false;
            // Quoted text joins whatever touches it: a'b c'd is the one word "ab cd".
            word += Command.mid(i + 1, end - i - 1);
            inWord = true;
            i = end;
        } else if (c == u'"') {
            inWord = true;
            for (++i;; ++i) {
                if (i >= Command.size())
                    return false;
                const QChar d = Command[i];
                if (d == u'"')
                    break;
                // Inside double quotes a backslash quotes only these, as in the shell.
                if (d == u'\\' && i + 1 < Command.size() &&
                    QStringView(u"$`\"\\\n").contains(Command[i + 1]))
                    ++i;
                word += Command[i];
            }
        } else if (c == u'\\') {
            if (i + 1 < Command.size()) {
                ++i;
                if (Command[i] != u'\n')
                    word += Command[i];
            }
            inWord = true;
        } else if (c == u' ' || c == u'\t' || c == u'\n') {
            if (inWord)
                Words << word;
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        Words << word;
    return true;
}

// An empty result means the program was found. A path with a slash, if relative, is taken from the
// current directory.
AnsiString HookProgramProblem(const QString& Program) {
    // As QProcess finds it: a name without a slash in PATH, anything else as a path.
    if (!Program.contains(u'/')) {
        if (QStandardPaths::findExecutable(Program).isEmpty())
            return "'" + FromQ(Program) + "' is not found";
        return {};
    }
    const QFileInfo file(Program);
    if (!file.exists())
        return "'" + FromQ(Program) + "' is not found";
    if (!file.isFile() || !file.isExecutable())
        return "'" + FromQ(Program) + "' is not a file that can be run";
    return {};
}

namespace {

// Whether any process is left in the group.
bool GroupLives(qint64 Group) {
    // Signal 0 sends nothing and only asks whether the target exists; a negative number addresses
    // a whole group. EPERM still means that processes are there, just not ones this user may
    // signal.
    return ::kill(-pid_t(Group), 0) == 0 || errno == EPERM;
}

} // namespace

// Command needs at least the program, as its first word is taken without a check. The environment
// is read once here and copied for each job.
THookRunner::THookRunner(QStringList Command, std::function<void(const AnsiString&)> Report)
    : FCommand(std::move(Command)), FReport(std::move(Report)),
      FEnvironment(QProcessEnvironment::systemEnvironment()) {}

THookRunner::~THookRunner() {
    // The program ends: its hooks and all they started go with it rather than linger.
    for (QProcess* p : FRunning) {
        // Must come before the wait: a finished signal would lead to Finished, which erases from
        // FRunning during this loop and starts waiting jobs.
        p->disconnect();
        // A process that never started has group 0, and kill with 0 would hit the caller's own
        // group.
        if (const qint64 group = p->property("group").toLongLong(); group > 0)
            ::kill(-pid_t(group), SIGKILL);
        p->waitForFinished(1000);
        delete p;
    }
    FOutput.clear();
    // These are groups whose hook has already ended but whose children were still alive.
    for (const qint64 group : FGroups)
        if (GroupLives(group))
            ::kill(-pid_t(group), SIGKILL);
}

void THookRunner::Run(const AnsiString& Server, const QString& Time, const AnsiString& Network,
                      const QList<std::pair<QString, QString>>& Env) {
    // When the queue is full the oldest job gives way, so the newest split still gets its hook.
    // The report comes before the pop because it names the job at the front.
    if (FWaiting.size() >= kMaxWaiting) {
        FReport("hook dropped for " + Shown(FWaiting.front().Server) + ": " +
                IntToStr(kMaxWaiting) + " hooks were waiting");
        FWaiting.pop_front();
    }
    // An argument and the environment end at a NUL and are taken as UTF-8: a name they cannot
    // carry exactly comes in the form the output shows.
    const bool exact = Server.find('\0') == AnsiString::npos && IsValidUtf8(Server);
    FWaiting.push_back(TJob{exact ? Server : VisibleName(Server), Time, Network, Env});
    StartNext();
}

AnsiString THookRunner::Shown(const AnsiString& Server) const {
    return VisibleNames ? VisibleName(Server) : Server;
}

void THookRunner::StartNext() {
    while (FRunning.size() < kMaxRunning && !FWaiting.empty()) {
        TJob job = std::move(FWaiting.front());
        FWaiting.pop_front();
        auto* p = new QProcess();
        QProcessEnvironment env = FEnvironment;
        env.insert(QStringLiteral("CORVANE_SERVER"), ToQ(job.Server));
        env.insert(QStringLiteral("CORVANE_TIME"), job.Time);
        env.insert(QStringLiteral("CORVANE_NETWORK"), ToQ(job.Network));
        // Inserted last, so a name given by the job replaces one set above or inherited.
        for (const auto& [name, value] : job.Env)
            env.insert(name, value);
        p->setProcessEnvironment(env);
        // Its own group, so that what it starts can be ended with it.
        p->setChildProcessModifier([] { ::setpgid(0, 0); });
        p->setProgram(FCommand.front());
        // The name is one argument of its own: no shell ever reads it.
        p->setArguments(FCommand.mid(1) << ToQ(job.Server));
        p->setStandardInputFile(QProcess::nullDevice());
        // Read here, so that a hook's words never mix with the list's lines.
        p->setProcessChannelMode(QProcess::MergedChannels);
        const AnsiString server = job.Server;
        // Makes the entry that ReadOutput looks for; without it the output would be ignored.
        FOutput[p];
        QObject::connect(p, &QProcess::readyReadStandardOutput, p,
                         [this, p, server] { Guarded([&] { ReadOutput(p, server, false); }); });
        QObject::connect(p, &QProcess::finished, p,
                         [this, p, server] { Guarded([&] { Finished(p, server); }); });
        // A failed start brings no finished signal, so it is ended from here; other errors are
        // left to finished.
        QObject::connect(p, &QProcess::errorOccurred, p,
                         [this, p, server](QProcess::ProcessError e) {
                             if (e == QProcess::FailedToStart)
                                 Guarded([&] { Finished(p, server); });
                         });
        // Before start, because a start may fail at once and Finished passes over a process that
        // is not in FRunning.
        FRunning.insert(p);
        p->start();
        // Known only while it runs; its group keeps the number.
        p->setProperty("group", p->processId());
    }
}

void THookRunner::ReadOutput(QProcess* Process, const AnsiString& Server, bool Last) {
    const auto it = FOutput.find(Process);
    if (it == FOutput.end())
        return;
    // Taken counts what was accepted over the hook's whole life, and Pending holds a line still
    // without its end. After "ab\ncd" the line "ab" goes out and "cd" waits for more.
    TOutput& o = it->second;
    const QByteArray bytes = Process->readAllStandardOutput();
    std::size_t take = std::size_t(bytes.size());
    // With 10 bytes left and 25 read, 10 are kept and the output counts as past the limit. Later
    // reads then take 0 bytes, but still empty the process's buffer.
    if (o.Taken + take > kMaxOutput)
        take = kMaxOutput - o.Taken;
    o.Taken += take;
    o.Pending.append(bytes.constData(), take);
    std::size_t start = 0;
    for (std::size_t nl; (nl = o.Pending.find('\n', start)) != AnsiString::npos; start = nl + 1) {
        if (OnOutput)
            OnOutput(Server, o.Pending.substr(start, nl - start));
    }
    o.Pending.erase(0, start);
    const bool past = take < std::size_t(bytes.size());
    // No line feed will follow that could complete this rest, so it goes out as it is.
    if ((Last || past) && !o.Pending.empty()) {
        if (OnOutput)
            OnOutput(Server, o.Pending);
        o.Pending.clear();
    }
    if (past && !o.Dropped) {
        o.Dropped = true;
        FReport("hook " + FromQ(FCommand.front()) + " for " + Shown(Server) + ": output past " +
                IntToStr(std::int64_t(kMaxOutput / 1024)) + " KiB dropped");
    }
}

void THookRunner::Finished(QProcess* Process, const AnsiString& Server) {
    // Ends a process once only, whichever signal comes first.
    if (!FRunning.erase(Process))
        return;
    // Collects what is still unread, and must run before the entry in FOutput is erased.
    ReadOutput(Process, Server, true);
    FOutput.erase(Process);
    // A group whose hook has ended lives on while its children do; forget the empty ones.
    std::erase_if(FGroups, [](qint64 g) { return !GroupLives(g); });
    // The child made itself the leader of its group, so its process id is also the group's number.
    const qint64 group = Process->property("group").toLongLong();
    if (group > 0 && GroupLives(group))
        FGroups.insert(group);
    const AnsiString program = FromQ(FCommand.front());
    if (Process->error() == QProcess::FailedToStart)
        FReport("hook " + program + " for " + Shown(Server) +
                " did not start: " + FromQ(Process->errorString()));
    else if (Process->exitStatus() == QProcess::CrashExit)
        FReport("hook " + program + " for " + Shown(Server) + " ended by a signal");
    else if (Process->exitCode() != 0)
        FReport("hook " + program + " for " + Shown(Server) + " exited with code " +
                IntToStr(Process->exitCode()));
    Process->disconnect();
    // Not a plain delete, since this runs inside a signal of the same object.
    Process->deleteLater();
    StartNext();
}

} // namespace corvane
