// The program's metrics as an operator runs them: a headless watch on the local ngircd
// network with --metrics, its scrape checked by promtool, and a real Prometheus with the
// shipped rules that alerts on a leaf's split and lets the alert go when the leaf is back.

#include "promtool.h"
#include "support/http_get.h"
#include "support/ngircd_network.h"
#include "support/program_environment.h"
#include "watch_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

using loopback::HttpBody;
using loopback::HttpGet;
using metrics_test::Child;
using metrics_test::FreePort;
using metrics_test::StartWatch;

// The alerts Prometheus has firing now, as "<alertname> <server>".
QStringList Firing(quint16 Port) {
    // A body that is not JSON parses to a null document, and the lookups below then yield an empty
    // list, the same result as no alert firing.
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromStdString(HttpBody(HttpGet(Port, "/api/v1/alerts"))));
    QStringList firing;
    for (const QJsonValue a : doc.object()["data"].toObject()["alerts"].toArray()) {
        const QJsonObject o = a.toObject();
        // Prometheus also lists alerts still pending, whose condition holds but not yet for the
        // rule's full time; those are left out.
        if (o["state"].toString() == "firing") {
            const QJsonObject l = o["labels"].toObject();
            firing << l["alertname"].toString() + " " + l["server"].toString();
        }
    }
    return firing;
}

} // namespace

// Qt Test runs the slots in the order declared, all on one m_net. The split test takes a leaf down
// and brings it back, and it comes last, so the others see the network whole.
class tst_MetricsE2e : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void scrapePassesPromtool();
    void portInUseEndsTheStart();
    void windowServesToo();
    void prometheusAlertsOnSplit();

private:
    NgircdNetwork m_net;
};

void tst_MetricsE2e::initTestCase() {
    // A skip here, in initTestCase, skips the whole test program, not just one case.
    if (!NgircdNetwork::isInstalled())
        QSKIP("ngircd is not installed (Debian package ngircd)");
    QVERIFY2(m_net.start(), qPrintable(m_net.lastError()));
}

void tst_MetricsE2e::scrapePassesPromtool() {
    if (metrics_test::Promtool().isEmpty())
        QSKIP("promtool is not installed (Debian package prometheus)");
    // Declared before the child so that it is destroyed after it: the watch has stopped before its
    // home is removed.
    QTemporaryDir home;
    Child watch;
    // With the port left at "0" the program picks one and StartWatch reads it from stderr.
    const quint16 port = StartWatch(watch, home, m_net.hubPort());
    QVERIFY2(port != 0, qPrintable(watch.Err()));
    // A listing compared: the watch's own series have values.
    std::string text;
    // The condition is evaluated again and again, and text keeps the scrape fetched last, which is
    // the one promtool gets. The second search begins at the series, so a 3 earlier in the text
    // does not count.
    QTRY_VERIFY_WITH_TIMEOUT(
        (text = HttpBody(HttpGet(port, "/metrics"))).find("corvane_servers_listed{") !=
                std::string::npos &&
            text.find("} 3\n", text.find("corvane_servers_listed{")) != std::string::npos,
        15000);
    const QByteArray said = metrics_test::CheckMetrics(text);
    QVERIFY2(said.isEmpty(), said.constData());
}

void tst_MetricsE2e::portInUseEndsTheStart() {
    // Close-on-exec keeps the watch from inheriting this socket; the test alone holds the port,
    // until holder goes out of scope.
    const loopback::Fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    QVERIFY(loopback::BindLoopback(holder.Get()));
    QCOMPARE(::listen(holder.Get(), 1), 0);
    const quint16 taken = loopback::LocalPort(holder.Get());
    QTemporaryDir home;
    Child watch;
    QCOMPARE(StartWatch(watch, home, m_net.hubPort(), QString::number(taken)), quint16(0));
    // StartWatch returns 0 both when the process ended and when it stayed silent for 10 s. This
    // tells the two apart, and the exit code means something only after the end.
    QTRY_COMPARE_WITH_TIMEOUT(watch.Process().state(), QProcess::NotRunning, 10000);
    QCOMPARE(watch.Process().exitCode(), 2);
    QVERIFY2(watch.Err().contains(
                 QStringLiteral("--metrics: 127.0.0.1:%1 cannot be listened on").arg(taken)),
             qPrintable(watch.Err()));
    // Nothing was watched.
    QVERIFY2(!watch.Err().contains("Connecting..."), qPrintable(watch.Err()));
}

void tst_MetricsE2e::windowServesToo() {
    QTemporaryDir home;
    Child window;
    QProcessEnvironment env = ProgramEnvironment(home.filePath("config"), home.filePath("data"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    window.Process().setProcessEnvironment(env);
    // The window is given its port in advance, where StartWatch passes 0 and parses the choice
    // from stderr.
    const quint16 port = FreePort();
    window.Process().start(CORVANE_BINARY, {"--metrics", QString::number(port), "--settings",
                                            home.filePath("config/corvane/window.reg")});
    QVERIFY(window.Process().waitForStarted(10000));
    // Not watching until Start: served all the same, and not connected.
    QTRY_VERIFY_WITH_TIMEOUT(
        HttpBody(HttpGet(port, "/metrics")).find("corvane_connected{") != std::string::npos, 15000);
    const std::string text = HttpBody(HttpGet(port, "/metrics"));
    // The leading newline finds a sample at the start of a line, not a mention inside a HELP text.
    const std::size_t at = text.find("\ncorvane_connected{");
    QVERIFY2(at != std::string::npos, text.c_str());
    // Cuts out the line without its newlines: with at = 100 and the next newline at 160, it takes
    // 59 characters from 101, up to 159.
    const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    QVERIFY2(line.ends_with("} 0"), line.c_str());
    QVERIFY(QFile::exists(home.filePath("config/corvane/window.reg")));
    QVERIFY(!QFile::exists(home.filePath("config/corvane/registry.reg")));
}

void tst_MetricsE2e::prometheusAlertsOnSplit() {
    const QString prometheus = QStandardPaths::findExecutable("prometheus");
    if (prometheus.isEmpty())
        QSKIP("prometheus is not installed (Debian package prometheus)");
    QTemporaryDir home;
    Child watch;
    const quint16 metricsPort = StartWatch(watch, home, m_net.hubPort());
    QVERIFY2(metricsPort != 0, qPrintable(watch.Err()));

    QTemporaryDir work;
    QFile config(work.filePath("prometheus.yml"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    // One-second intervals instead of Prometheus's default minute, or the alert could not fire
    // within the 10 s allowed below.
    config.write(QStringLiteral("global:\n"
                                "  scrape_interval: 1s\n"
                                "  evaluation_interval: 1s\n"
                                "rule_files:\n"
                                "  - %1\n"
                                "scrape_configs:\n"
                                "  - job_name: corvane\n"
                                "    static_configs:\n"
                                "      - targets: ['127.0.0.1:%2']\n")
                     .arg(CORVANE_RULES)
                     .arg(metricsPort)
                     .toUtf8());
    // Closing flushes the text to disk, which must happen before Prometheus reads it.
    config.close();

    // Its port is given, not chosen by it: taken by another process meanwhile, try another.
    Child server;
    quint16 apiPort = 0;
    for (int attempt = 0; attempt < 5 && apiPort == 0; ++attempt) {
        const quint16 port = FreePort();
        server.Process().start(
            prometheus,
            {"--config.file=" + config.fileName(), "--storage.tsdb.path=" + work.filePath("data"),
             "--web.listen-address=127.0.0.1:" + QString::number(port), "--log.level=warn"});
        QVERIFY(server.Process().waitForStarted(10000));
        // The wait ends on readiness or on exit, hence the check that the process still runs: an
        // answer could also come from another process holding the port. On failure Stop leaves the
        // QProcess ready for another start.
        if (QTest::qWaitFor(
                [&] {
                    return HttpGet(port, "/-/ready").find(" 200 ") != std::string::npos ||
                           server.Process().state() == QProcess::NotRunning;
                },
                30000) &&
            server.Process().state() == QProcess::Running)
            apiPort = port;
        else
            server.Stop();
    }
    QVERIFY2(apiPort != 0, qPrintable(server.Err()));
    // Scraped, with a listing in: nothing fires on a whole network.
    QTRY_VERIFY_WITH_TIMEOUT(
        HttpBody(HttpGet(apiPort, "/api/v1/query?query=corvane_servers_listed")).find("\"3\"") !=
            std::string::npos,
        20000);
    // Compares the full list, so an alert of another name fails the test too.
    QCOMPARE(Firing(apiPort), QStringList());

    // From the kill: stopServer returns once the hub has dropped the leaf.
    QElapsedTimer sinceKill;
    // Started before stopServer, so the time the hub takes to notice is counted.
    sinceKill.start();
    QVERIFY2(m_net.stopServer(NgircdNetwork::Leaf1), qPrintable(m_net.lastError()));
    const QString split = "CorvaneNetSplit " + NgircdNetwork::Leaf1;
    QVERIFY2(QTest::qWaitFor([&] { return Firing(apiPort).contains(split); }, 10000),
             qPrintable(Firing(apiPort).join(", ") + " after " +
                        QString::number(sinceKill.elapsed()) + " ms\n" + watch.Err()));
    // The wait above begins only after stopServer returns. If that took 2 s and the alert 9 s
    // more, the wait would pass, but the 11 s since the kill fail here.
    QVERIFY(sinceKill.elapsed() <= 10000);
    qInfo("the split alert fired %lld ms after the leaf was killed", sinceKill.elapsed());

    QVERIFY2(m_net.startServer(NgircdNetwork::Leaf1), qPrintable(m_net.lastError()));
    QTRY_VERIFY_WITH_TIMEOUT(!Firing(apiPort).contains(split), 15000);
    QCOMPARE(Firing(apiPort), QStringList());
}

// Needs no display: only a QCoreApplication is made, for the processes and waits. The moc file is
// included because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_MetricsE2e)
#include "tst_metrics_e2e.moc"
