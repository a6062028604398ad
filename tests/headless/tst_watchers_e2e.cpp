// Two headless watchers with one nick on one server of the local ngircd network: the second
// takes another nick, and both keep their listings coming for three minutes.

#include "support/ngircd_network.h"
#include "support/program_environment.h"

#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

// One headless run with its own settings folder.
class Watcher {
public:
    explicit Watcher(quint16 port) {
        m_process.setProcessEnvironment(
            ProgramEnvironment(m_config.path(), m_config.filePath("data")));
        m_process.setProgram(CORVANE_BINARY);
        m_process.setArguments({"--headless", "--server", "127.0.0.1", "--port",
                                QString::number(port), "--nick", "Pelmor", "--ident-port", "0"});
    }
    ~Watcher() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool start() {
        m_process.start();
        return m_process.waitForStarted(10000);
    }
    // Ends it as SIGTERM does, by its PID.
    bool stop() {
        ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
        return QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, 10000);
    }
    QStringList out() {
        m_out += m_process.readAllStandardOutput();
        return Complete(m_out);
    }
    QStringList err() {
        m_err += m_process.readAllStandardError();
        return Complete(m_err);
    }
    // The times of the comparisons, one a listing.
    QList<QDateTime> listings() {
        QList<QDateTime> times;
        for (const QString& line : err()) {
            if (line.endsWith(" Comparing..."))
                times << QDateTime::fromString(line.section(' ', 0, 0), Qt::ISODate);
        }
        return times;
    }

private:
    static QStringList Complete(const QByteArray& bytes) {
        QStringList lines = QString::fromUtf8(bytes).split('\n');
        lines.removeLast();
        return lines;
    }
    QTemporaryDir m_config;
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

} // namespace

class tst_WatchersE2e : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!NgircdNetwork::isInstalled())
            QSKIP("ngircd is not installed");
    }

    void twoWatchersOneNickThreeMinutes() {
        NgircdNetwork net;
        QVERIFY2(net.start(), qPrintable(net.lastError()));
        std::vector<std::unique_ptr<Watcher>> watchers;
        for (int i = 0; i < 2; ++i) {
            watchers.push_back(std::make_unique<Watcher>(net.hubPort()));
            // Both at the same moment, as after a shared loss.
            QVERIFY(watchers.back()->start());
        }
        QElapsedTimer clock;
        clock.start();
        // Three minutes, looking all along that neither goes ten seconds without a listing.
        QString stalled;
        (void)QTest::qWaitFor(
            [&] {
                for (std::size_t i = 0; i < watchers.size() && clock.elapsed() > 15000; ++i) {
                    const QList<QDateTime> times = watchers[i]->listings();
                    if (times.isEmpty() || times.last().secsTo(QDateTime::currentDateTime()) > 10)
                        stalled = QString("watcher %1 after %2 ms").arg(i).arg(clock.elapsed());
                }
                return !stalled.isEmpty() || clock.elapsed() >= 180000;
            },
            200000);
        QVERIFY2(stalled.isEmpty(), qPrintable(stalled));
        int renamed = 0;
        for (auto& w : watchers) {
            const QList<QDateTime> times = w->listings();
            QVERIFY2(times.size() >= 50, qPrintable(QString::number(times.size())));
            for (qsizetype i = 1; i < times.size(); ++i)
                QVERIFY2(times[i - 1].secsTo(times[i]) <= 10,
                         qPrintable(times[i - 1].toString(Qt::ISODate)));
            // The last listing is recent: neither went quiet at the end.
            QVERIFY(times.last().secsTo(QDateTime::currentDateTime()) <= 10);
            const QStringList out = w->out();
            renamed += out.filter(" Nickname in use: Pelmor, trying Pelmor_").size();
            QCOMPARE(out.filter(" Split found").size(), 0);
            QCOMPARE(out.filter(" Connection lost").size(), 0);
            QVERIFY(w->stop());
        }
        QCOMPARE(renamed, 1);
        QVERIFY(net.stop());
    }
};

QTEST_GUILESS_MAIN(tst_WatchersE2e)
#include "tst_watchers_e2e.moc"
