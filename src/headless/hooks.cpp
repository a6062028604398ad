#include "hooks.h"

#include "platform/report.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace corvane {

bool SplitWords(const QString& Command, QStringList& Words) {
    Words.clear();
    QString word;
    bool inWord = false;
    for (qsizetype i = 0; i < Command.size(); ++i) {
        const QChar c = Command[i];
        if (c == u'\'') {
            const qsizetype end = Command.indexOf(u'\'', i + 1);
            if (end < 0)
                return false;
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

THookRunner::THookRunner(QStringList Command, std::function<void(const AnsiString&)> Report)
    : FCommand(std::move(Command)), FReport(std::move(Report)) {}

THookRunner::~THookRunner() {
    // The program ends: its hooks go with it rather than linger as orphans.
    for (QProcess* p : FRunning) {
        p->disconnect();
        delete p;
    }
    FOutput.clear();
}

void THookRunner::Run(const AnsiString& Server, const QString& Time, const AnsiString& Network) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CORVANE_SERVER"), ToQ(Server));
    env.insert(QStringLiteral("CORVANE_TIME"), Time);
    env.insert(QStringLiteral("CORVANE_NETWORK"), ToQ(Network));
    if (FWaiting.size() >= kMaxWaiting) {
        FReport("hook dropped for " + FWaiting.front().Server + ": " + IntToStr(kMaxWaiting) +
                " hooks were waiting");
        FWaiting.pop_front();
    }
    FWaiting.push_back(TJob{Server, std::move(env)});
    StartNext();
}

void THookRunner::StartNext() {
    while (FRunning.size() < kMaxRunning && !FWaiting.empty()) {
        TJob job = std::move(FWaiting.front());
        FWaiting.pop_front();
        auto* p = new QProcess();
        p->setProcessEnvironment(job.Environment);
        p->setProgram(FCommand.front());
        // The name is one argument of its own: no shell ever reads it.
        p->setArguments(FCommand.mid(1) << ToQ(job.Server));
        p->setStandardInputFile(QProcess::nullDevice());
        // Read here, so that a hook's words never mix with the list's lines.
        p->setProcessChannelMode(QProcess::MergedChannels);
        const AnsiString server = job.Server;
        FOutput[p];
        QObject::connect(p, &QProcess::readyReadStandardOutput, p,
                         [this, p, server] { Guarded([&] { ReadOutput(p, server, false); }); });
        QObject::connect(p, &QProcess::finished, p,
                         [this, p, server] { Guarded([&] { Finished(p, server); }); });
        QObject::connect(p, &QProcess::errorOccurred, p,
                         [this, p, server](QProcess::ProcessError e) {
                             if (e == QProcess::FailedToStart)
                                 Guarded([&] { Finished(p, server); });
                         });
        FRunning.insert(p);
        p->start();
    }
}

void THookRunner::ReadOutput(QProcess* Process, const AnsiString& Server, bool Last) {
    const auto it = FOutput.find(Process);
    if (it == FOutput.end())
        return;
    TOutput& o = it->second;
    const QByteArray bytes = Process->readAllStandardOutput();
    std::size_t take = std::size_t(bytes.size());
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
    if ((Last || past) && !o.Pending.empty()) {
        if (OnOutput)
            OnOutput(Server, o.Pending);
        o.Pending.clear();
    }
    if (past && !o.Dropped) {
        o.Dropped = true;
        FReport("hook " + FromQ(FCommand.front()) + " for " + Server + ": output past " +
                IntToStr(std::int64_t(kMaxOutput / 1024)) + " KiB dropped");
    }
}

void THookRunner::Finished(QProcess* Process, const AnsiString& Server) {
    if (!FRunning.erase(Process))
        return;
    ReadOutput(Process, Server, true);
    FOutput.erase(Process);
    const AnsiString program = FromQ(FCommand.front());
    if (Process->error() == QProcess::FailedToStart)
        FReport("hook " + program + " for " + Server +
                " did not start: " + FromQ(Process->errorString()));
    else if (Process->exitStatus() == QProcess::CrashExit)
        FReport("hook " + program + " for " + Server + " ended by a signal");
    else if (Process->exitCode() != 0)
        FReport("hook " + program + " for " + Server + " exited with code " +
                IntToStr(Process->exitCode()));
    Process->disconnect();
    Process->deleteLater();
    StartNext();
}

} // namespace corvane
