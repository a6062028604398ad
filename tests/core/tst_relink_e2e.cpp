// The watch on the project's ngircd network while its servers restart: the network's own
// restart is no split, a leaf's is, and a leaf's view of its hub's restart is told truly; on
// the network four levels deep, a server with two behind it leaves and comes back, told as
// one part of the network, and corvane --map draws the same tree.

#include "core/uWatch.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "platform/report.h"
#include "support/local_watch.h"
#include "support/ngircd_network.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using namespace corvane;

class tst_RelinkE2e : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TWatch> watch;
    QStringList lines;
    QStringList errors;

    QStringList Starting(const QString& start) const {
        return lines.filter(QRegularExpression("^" + QRegularExpression::escape(start)));
    }

    bool StartOn(NgircdNetwork& net, const QString& server, std::size_t servers = 3) {
        watch->Start(LocalWatch(net.port(server)));
        return QTest::qWaitFor(
            [&] { return watch->Previous() && watch->Previous()->size() == servers; }, 20000);
    }

private slots:
    void initTestCase() {
        if (!NgircdNetwork::isInstalled())
            QSKIP("ngircd is not installed");
        SocketStartup();
        SetExceptionReporter([this](const AnsiString& m) { errors << ToQ(m); });
    }
    void cleanupTestCase() { SetExceptionReporter({}); }
    void init() {
        lines.clear();
        errors.clear();
        watch = std::make_unique<TWatch>();
        watch->Identd1->SetPort(0);
        watch->OnLine = [this](const TWatchLine& l) { lines << ToQ(l.Text); };
    }
    void cleanup() { watch.reset(); }

    // The watched hub restarts: lost, reconnected, and no split while the leaves link back;
    // a leaf that goes afterwards is still found.
    void hubRestart() {
        NgircdNetwork net;
        QVERIFY2(net.start(), qPrintable(net.lastError()));
        QVERIFY(StartOn(net, NgircdNetwork::Hub));
        qint64 relinkMs = 0;
        QVERIFY2(net.restartServer(NgircdNetwork::Hub, &relinkMs), qPrintable(net.lastError()));
        qInfo("the hub listed both leaves again %lld ms after its start", relinkMs);
        QTRY_COMPARE_WITH_TIMEOUT(Starting("Reconnected to"),
                                  QStringList{"Reconnected to 127.0.0.1"}, 40000);
        QTRY_VERIFY_WITH_TIMEOUT(!watch->Detector().InGrace(), 70000);
        QCOMPARE(Starting("Connection lost to"), QStringList{"Connection lost to 127.0.0.1"});
        QCOMPARE(Starting("Split found"), QStringList());
        // Ten seconds of listings on the new connection: still nothing false.
        QTest::qWait(10000);
        QCOMPARE(Starting("Split found"), QStringList());
        QCOMPARE(Starting("This network"), QStringList());
        QCOMPARE(Starting("Servers lost"), QStringList());

        QVERIFY2(net.stopServer(NgircdNetwork::Leaf1), qPrintable(net.lastError()));
        QTRY_COMPARE_WITH_TIMEOUT(Starting("Split found"),
                                  QStringList{"Split found : leaf1.test.net"}, 15000);
        QVERIFY2(net.startServer(NgircdNetwork::Leaf1), qPrintable(net.lastError()));
        QTRY_COMPARE_WITH_TIMEOUT(Starting("Split over").size(), 1, 15000);
        QVERIFY(errors.isEmpty());
        watch->Stop();
        QVERIFY(net.stop());
    }

    // Watched from a leaf, the hub's restart is a true split of the leaf from the network,
    // and over once it links back: never "hides its server links".
    void leafSeesHubRestart() {
        NgircdNetwork net;
        QVERIFY2(net.start(), qPrintable(net.lastError()));
        QVERIFY(StartOn(net, NgircdNetwork::Leaf1));
        QVERIFY2(net.restartServer(NgircdNetwork::Hub), qPrintable(net.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(Starting("Split over").size() == 2, 30000);
        QTest::qWait(6000);
        QStringList found = Starting("Split found");
        found.sort();
        QCOMPARE(found,
                 (QStringList{"Split found : hub.test.net", "Split found : leaf2.test.net"}));
        QVERIFY2(Starting("This network").isEmpty(), qPrintable(lines.join(" | ")));
        QCOMPARE(Starting("Connection lost"), QStringList());
        QVERIFY(errors.isEmpty());
        watch->Stop();
        QVERIFY(net.stop());
    }

    void midLevelSplit() {
        NgircdNetwork net;
        net.setDeep(true);
        QVERIFY2(net.start(), qPrintable(net.lastError()));
        QVERIFY2(net.waitLinked({NgircdNetwork::Sub1, NgircdNetwork::Sub2}),
                 qPrintable(net.lastError()));
        QVERIFY(StartOn(net, NgircdNetwork::Hub, 5));

        QVERIFY2(net.stopServer(NgircdNetwork::Leaf1), qPrintable(net.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(Starting("Split found").size() == 3, 15000);
        const QStringList left{
            "Net split : leaf1.test.net and 2 servers behind it left hub.test.net",
            "Split found : leaf1.test.net", "Split found : sub1.test.net",
            "Split found : sub2.test.net"};
        QCOMPARE(lines.mid(lines.indexOf(left.front()), 4), left);

        QVERIFY2(net.startServer(NgircdNetwork::Leaf1), qPrintable(net.lastError()));
        QVERIFY2(net.waitLinked({NgircdNetwork::Sub1, NgircdNetwork::Sub2}),
                 qPrintable(net.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(Starting("Net split over").size() == 1, 15000);
        QCOMPARE(Starting("Split over").size(), 3);
        QVERIFY2(Starting("Net split over")
                     .front()
                     .startsWith("Net split over : leaf1.test.net and 2 servers behind it after "),
                 qPrintable(lines.join(" | ")));
        // Each server's return before its part's.
        QVERIFY(lines.indexOf(Starting("Net split over").front()) >
                lines.indexOf(Starting("Split over").back()));
        QVERIFY(errors.isEmpty());
        watch->Stop();

        // The same tree from the command line, as JSON.
        QTemporaryDir home;
        QProcess map;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", home.path());
        env.insert("XDG_DATA_HOME", home.path());
        map.setProcessEnvironment(env);
        map.start(QStringLiteral(CORVANE_HEADLESS),
                  {"--map", "--json", "--server", "127.0.0.1", "--port",
                   QString::number(net.hubPort()), "--ident-port", "0"});
        QVERIFY(map.waitForFinished(30000));
        QCOMPARE(map.exitCode(), 0);
        const QJsonObject doc = QJsonDocument::fromJson(map.readAllStandardOutput()).object();
        QCOMPARE(doc.value("flat").toBool(true), false);
        QStringList drawn;
        for (const QJsonValue& s : doc.value("servers").toArray())
            drawn << QString(s["depth"].toInt(), '.') + s["server"].toString();
        QCOMPARE(drawn, (QStringList{"hub.test.net", ".leaf1.test.net", "..sub1.test.net",
                                     "...sub2.test.net", ".leaf2.test.net"}));
        QVERIFY(net.stop());
    }
};

QTEST_GUILESS_MAIN(tst_RelinkE2e)
#include "tst_relink_e2e.moc"
