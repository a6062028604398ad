// The watch on the project's ngircd network while its servers restart: the network's own
// restart is no split, a leaf's is, and a leaf's view of its hub's restart is told truly.

#include "core/uWatch.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "platform/report.h"
#include "support/local_watch.h"
#include "support/ngircd_network.h"

#include <QElapsedTimer>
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

    bool StartOn(NgircdNetwork& net, const QString& server) {
        watch->Start(LocalWatch(net.port(server)));
        return QTest::qWaitFor([&] { return watch->Previous() && watch->Previous()->size() == 3; },
                               20000);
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
};

QTEST_GUILESS_MAIN(tst_RelinkE2e)
#include "tst_relink_e2e.moc"
