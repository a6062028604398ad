#pragma once
// The program under test as the metrics tests run it: a headless watch with --metrics, in a
// home of the test's own, ended by its PID.

#include "support/loopback_posix.h"
#include "support/program_environment.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fstream>
#include <string>

namespace metrics_test {

// A process of the test's own, ended by its PID.
class Child {
public:
    ~Child() { Stop(); }
    QProcess& Process() { return m_process; }
    void Stop() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QString Err() {
        m_err += m_process.readAllStandardError();
        return QString::fromUtf8(m_err);
    }

private:
    QProcess m_process;
    QByteArray m_err;
};

// A free port of 127.0.0.1 for a program that must be told one; taken again by it at once.
inline quint16 FreePort() {
    loopback::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid() || !loopback::BindLoopback(fd.Get()))
        return 0;
    return loopback::LocalPort(fd.Get());
}

// The headless watch of 127.0.0.1:IrcPort with --metrics Metrics (any free port unless
// given) and the options More; the port it serves, or 0 when it did not say one.
inline quint16 StartWatch(Child& Watch, const QTemporaryDir& Home, quint16 IrcPort,
                          const QString& Metrics = QStringLiteral("0"),
                          const QString& IdentPort = QStringLiteral("0"),
                          const QStringList& More = {}) {
    Watch.Process().setProcessEnvironment(
        ProgramEnvironment(Home.filePath("config"), Home.filePath("data")));
    Watch.Process().start(CORVANE_BINARY,
                          QStringList{"--headless", "--server", "127.0.0.1", "--port",
                                      QString::number(IrcPort), "--nick", "Metrik", "--user",
                                      "metrik", "--ident-port", IdentPort, "--metrics", Metrics} +
                              More);
    if (!Watch.Process().waitForStarted(10000))
        return 0;
    static const QRegularExpression at(QStringLiteral("Metrics at http://127\\.0\\.0\\.1:(\\d+)/"));
    quint16 port = 0;
    const bool ended = QTest::qWaitFor(
        [&] {
            const auto m = at.match(Watch.Err());
            port = m.hasMatch() ? m.captured(1).toUShort() : 0;
            return port != 0 || Watch.Process().state() == QProcess::NotRunning;
        },
        10000);
    return ended ? port : 0;
}

// A line of /proc/PID/status as a number ("Threads", "VmRSS" in kB); -1 when not there.
inline long ProcStatus(qint64 Pid, const std::string& Field) {
    std::ifstream in("/proc/" + std::to_string(Pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(Field + ":"))
            return std::stol(line.substr(Field.size() + 1));
    }
    return -1;
}

} // namespace metrics_test
