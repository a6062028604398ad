#pragma once
// promtool, Prometheus' own checker, on an exposition text.

#include <QProcess>
#include <QStandardPaths>
#include <string>

namespace metrics_test {

// The promtool program, or empty when it is not installed.
inline QString Promtool() {
    return QStandardPaths::findExecutable(QStringLiteral("promtool"));
}

// What `promtool check metrics` says of Text (problems, and lint that is no problem yet);
// empty when it passes without a word.
inline QByteArray CheckMetrics(const std::string& Text) {
    QProcess check;
    check.start(Promtool(), {QStringLiteral("check"), QStringLiteral("metrics")});
    if (!check.waitForStarted())
        return "promtool did not start";
    check.write(Text.data(), static_cast<qint64>(Text.size()));
    check.closeWriteChannel();
    if (!check.waitForFinished(30000))
        return "promtool did not end";
    const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
    if (check.exitCode() != 0 && said.trimmed().isEmpty())
        return "promtool failed without a word";
    return said.trimmed();
}

} // namespace metrics_test
