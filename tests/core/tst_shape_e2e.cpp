// The watch on a four-level ngircd network: a server with two behind it leaves and comes back,
// told as one part of the network; and corvane --map draws the same tree.

#include "core/uWatch.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "platform/report.h"
#include "support/local_watch.h"
#include "support/ngircd_network.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using namespace corvane;

// Runs a live ngircd network, stops and restarts the server that has two others behind it, and
// compares the lines the watch tells with the expected story. It then runs the headless program
// against the same hub and checks the tree in its JSON. The callbacks fill the two lists while the
// QTRY waits run the event loop; nothing clears them, so the exact counts rely on this being the
// sole scenario.
class tst_ShapeE2e : public QObject {
    Q_OBJECT

private:
    QStringList lines;
    QStringList errors;

    // Matches at the start of a line and keeps the order told, so front() and back() are the first
    // and last such line.
    QStringList Starting(const QString& start) const {
        return lines.filter(QRegularExpression("^" + QRegularExpression::escape(start)));
    }

private slots:
    void initTestCase() {
        if (!NgircdNetwork::isInstalled())
            QSKIP("ngircd is not installed");
        SocketStartup();
        SetExceptionReporter([this](const AnsiString& m) { errors << ToQ(m); });
    }
    // The reporter captures this object, so it must be removed before the object goes.
    void cleanupTestCase() { SetExceptionReporter({}); }

    void midLevelSplit() {
        NgircdNetwork net;
        net.setDeep(true);
        QVERIFY2(net.start(), qPrintable(net.lastError()));
        QVERIFY2(net.waitLinked({NgircdNetwork::Sub1, NgircdNetwork::Sub2}),
                 qPrintable(net.lastError()));
        TWatch watch;
        watch.Identd1->SetPort(0);
        watch.OnLine = [this](const TWatchLine& l) { lines << ToQ(l.Text); };
        watch.Start(LocalWatch(net.hubPort()));
        // All five servers must be in the baseline before leaf1 stops: one never listed could not
        // be found missing.
        QTRY_VERIFY_WITH_TIMEOUT(watch.Previous() && watch.Previous()->size() == 5, 20000);

        QVERIFY2(net.stopServer(NgircdNetwork::Leaf1), qPrintable(net.lastError()));
        // Three, not one: sub1 and sub2 reach the hub through leaf1, while leaf2 stays linked.
        QTRY_VERIFY_WITH_TIMEOUT(Starting("Split found").size() == 3, 15000);
        const QStringList left{
            "Net split : leaf1.test.net and 2 servers behind it left hub.test.net",
            "Split found : leaf1.test.net", "Split found : sub1.test.net",
            "Split found : sub2.test.net"};
        // Taking four lines from the group line on also proves that nothing came between them.
        QCOMPARE(lines.mid(lines.indexOf(left.front()), 4), left);

        QVERIFY2(net.startServer(NgircdNetwork::Leaf1), qPrintable(net.lastError()));
        QVERIFY2(net.waitLinked({NgircdNetwork::Sub1, NgircdNetwork::Sub2}),
                 qPrintable(net.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(Starting("Net split over").size() == 1, 15000);
        // Needs no wait of its own, since the group's line comes after those of its servers.
        QCOMPARE(Starting("Split over").size(), 3);
        QVERIFY2(Starting("Net split over")
                     .front()
                     .startsWith("Net split over : leaf1.test.net and 2 servers behind it after "),
                 qPrintable(lines.join(" | ")));
        // Each server's return before its part's.
        QVERIFY(lines.indexOf(Starting("Net split over").front()) >
                lines.indexOf(Starting("Split over").back()));
        QVERIFY(errors.isEmpty());
        watch.Stop();

        // The same tree from the command line, as JSON.
        QTemporaryDir home;
        QProcess map;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // An empty home keeps the user's own settings and data out of the run.
        env.insert("XDG_CONFIG_HOME", home.path());
        env.insert("XDG_DATA_HOME", home.path());
        map.setProcessEnvironment(env);
        map.start(QStringLiteral(CORVANE_HEADLESS),
                  {"--map", "--json", "--server", "127.0.0.1", "--port",
                   QString::number(net.hubPort()), "--ident-port", "0"});
        QVERIFY(map.waitForFinished(30000));
        QCOMPARE(map.exitCode(), 0);
        const QJsonObject doc = QJsonDocument::fromJson(map.readAllStandardOutput()).object();
        // The default of true makes a missing key or unreadable output fail here.
        QCOMPARE(doc.value("flat").toBool(true), false);
        QStringList drawn;
        // One dot per level: sub2 at depth 3 becomes "...sub2.test.net", so one comparison checks
        // both order and depth.
        for (const QJsonValue& s : doc.value("servers").toArray())
            drawn << QString(s["depth"].toInt(), '.') + s["server"].toString();
        QCOMPARE(drawn, (QStringList{"hub.test.net", ".leaf1.test.net", "..sub1.test.net",
                                     "...sub2.test.net", ".leaf2.test.net"}));
        QVERIFY(net.stop());
    }
};

QTEST_GUILESS_MAIN(tst_ShapeE2e)
#include "tst_shape_e2e.moc"
