// End to end: the real main window watching a local network of three linked ngircd servers.

#include "core/uCorvane.h"
#include "core/uWatch.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "support/local_watch.h"
#include "support/main_window.h"
#include "support/ngircd_network.h"
#include "window/dialogs/uSettings.h"
#include "window/forms/forms.h"
#include "window/uMain.h"

#include <QPushButton>
#include <QtTest>
#include <memory>
#include <vector>

using namespace corvane;

class tst_EndToEnd : public QObject {
    Q_OBJECT

    static QStringList splitLines() {
        QStringList out;
        for (int i = 0; i < Main->ListBox1->Count(); ++i) {
            const QString line = ToQ(Main->ListBox1->Line(i));
            if (line.startsWith("Split found"))
                out << line;
        }
        return out;
    }
    static QString lastLine() {
        const int n = Main->ListBox1->Count();
        return n ? ToQ(Main->ListBox1->Line(n - 1)) : QString();
    }
    // The settings pointed at the hub, reported errors recorded, and a fresh window.
    static void openWindowOn(const NgircdNetwork& net, QStringList& errors) {
        Server = "127.0.0.1";
        Port = net.hubPort();
        UserName = RealName = NickName = "Pelmor";
        SetExceptionReporter([&errors](const AnsiString& m) { errors << ToQ(m); });
        Main = new TMain();
        Main->Identd1->SetPort(0);
        Main->show();
    }
    static void closeWindow() {
        delete Main;
        Main = nullptr;
        SetExceptionReporter({});
    }
    static QStringList lines(const QString& start) { return testing::LinesStarting(start); }
    static QStringList networkNotes() {
        QStringList out;
        for (int i = 0; i < Main->ListBox1->Count(); ++i) {
            const QString line = ToQ(Main->ListBox1->Line(i));
            if (line.startsWith("This network") || line.startsWith("Servers "))
                out << line;
        }
        return out;
    }
    static bool baselineHas(const QString& name) { return testing::BaselineHas(name); }

private slots:
    void initTestCase() {
        if (!NgircdNetwork::isInstalled())
            QSKIP("ngircd is not installed (scripts/test installs it)");
        SocketStartup();
        SetApplicationTitle("xCorvane 1.0a");
    }

    void splitOfALeaf() {
        NgircdNetwork net;
        QVERIFY2(net.start(), qPrintable(net.lastError()));
        QStringList errors;
        openWindowOn(net, errors);

        QTest::mouseClick(Main->Button1, Qt::LeftButton);
        QCOMPARE(Main->Button1->text(), QString("&Stop"));
        // The hub asks for its cookie before it registers us, and refuses the first LINKS.
        QTRY_VERIFY_WITH_TIMEOUT(baselineHas(NgircdNetwork::Leaf2) &&
                                     baselineHas(NgircdNetwork::Leaf1) &&
                                     baselineHas(NgircdNetwork::Hub),
                                 20000);
        QVERIFY(Main->ListBox1->Count() >= 1);
        QVERIFY(ToQ(Main->ListBox1->Line(0)).startsWith("PONG :"));
        QVERIFY(splitLines().isEmpty());

        QVERIFY2(net.stopServer(NgircdNetwork::Leaf2), qPrintable(net.lastError()));
        QTRY_COMPARE_WITH_TIMEOUT(lastLine(), QString("Split found : leaf2.test.net"), 15000);
        QCOMPARE(splitLines(), QStringList{"Split found : leaf2.test.net"});

        QVERIFY2(net.startServer(NgircdNetwork::Leaf2), qPrintable(net.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(baselineHas(NgircdNetwork::Leaf2), 15000);
        // The leaf back: its split is over, after as long as it was away, or as long as the
        // answers around its ends allow.
        QTRY_VERIFY_WITH_TIMEOUT(lastLine().startsWith("Split over : leaf2.test.net after "), 5000);
        QVERIFY(QRegularExpression("^Split over : leaf2\\.test\\.net after \\d+(–\\d+)? s$")
                    .match(lastLine())
                    .hasMatch());
        QVERIFY2(net.stopServer(NgircdNetwork::Leaf2), qPrintable(net.lastError()));
        QTRY_COMPARE_WITH_TIMEOUT(splitLines().size(), 2, 15000);
        QCOMPARE(splitLines(),
                 (QStringList{"Split found : leaf2.test.net", "Split found : leaf2.test.net"}));
        QCOMPARE(lastLine(), QString("Split found : leaf2.test.net"));
        QVERIFY(errors.isEmpty());
        // A true listing from the hub: the watch never takes it for a hidden or late one.
        QCOMPARE(networkNotes(), QStringList());

        QTest::mouseClick(Main->Button1, Qt::LeftButton);
        closeWindow();
        QVERIFY(net.stop());
    }

    // The hub goes down and comes back while watched: the loss and the recovery are said once
    // each, and a later split of a leaf is still found.
    void hubRestart() {
        NgircdNetwork net;
        QVERIFY2(net.start(), qPrintable(net.lastError()));
        QStringList errors;
        openWindowOn(net, errors);
        QTest::mouseClick(Main->Button1, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(
            baselineHas(NgircdNetwork::Leaf1) && baselineHas(NgircdNetwork::Leaf2), 20000);

        QVERIFY2(net.stopServer(NgircdNetwork::Hub), qPrintable(net.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(lines("Connection lost to").size() == 1, 10000);
        QCOMPARE(Main->Button1->text(), QString("&Stop"));
        QVERIFY2(net.startServer(NgircdNetwork::Hub), qPrintable(net.lastError()));
        QVERIFY2(net.waitLinked(NgircdNetwork::serverNames()), qPrintable(net.lastError()));
        QTRY_COMPARE_WITH_TIMEOUT(lines("Reconnected to"), QStringList{"Reconnected to 127.0.0.1"},
                                  40000);
        // The relink grace ends with the first whole listing of the new connection.
        QTRY_VERIFY_WITH_TIMEOUT(!Main->Watch()->Detector().InGrace() &&
                                     baselineHas(NgircdNetwork::Leaf1) &&
                                     baselineHas(NgircdNetwork::Leaf2),
                                 20000);
        const int splitsBefore = splitLines().size();
        QVERIFY2(net.stopServer(NgircdNetwork::Leaf1), qPrintable(net.lastError()));
        QTRY_COMPARE_WITH_TIMEOUT(lastLine(), QString("Split found : leaf1.test.net"), 15000);
        QCOMPARE(splitLines().size(), splitsBefore + 1);
        QCOMPARE(lines("Connection lost to"), QStringList{"Connection lost to 127.0.0.1"});
        QCOMPARE(lines("Reconnected to"), QStringList{"Reconnected to 127.0.0.1"});
        QVERIFY(errors.isEmpty());
        // Long enough for counts from LUSERS: a true listing never looks late or hidden.
        QCOMPARE(networkNotes(), QStringList());

        QTest::mouseClick(Main->Button1, Qt::LeftButton);
        closeWindow();
        QVERIFY(net.stop());
    }

    // Two watchers with the same nick on one network: the second takes another nick, and
    // both see the split.
    void twoWatchersOneNick() {
        NgircdNetwork net;
        QVERIFY2(net.start(), qPrintable(net.lastError()));
        QStringList errors;
        SetExceptionReporter([&](const AnsiString& m) { errors << ToQ(m); });
        QList<QStringList> seen(2);
        std::vector<std::unique_ptr<TWatch>> watches;
        for (int i = 0; i < 2; ++i) {
            watches.push_back(std::make_unique<TWatch>());
            watches[i]->Identd1->SetPort(0);
            watches[i]->OnLine = [&seen, i](const TWatchLine& l) { seen[i] << ToQ(l.Text); };
            watches[i]->Start(LocalWatch(net.hubPort()));
            QTRY_VERIFY_WITH_TIMEOUT(watches[i]->Previous() != nullptr, 20000);
        }
        QCOMPARE(seen[0].filter("Nickname in use"), QStringList());
        QCOMPARE(seen[1].filter("Nickname in use"),
                 QStringList{"Nickname in use: Pelmor, trying Pelmor_"});
        QVERIFY2(net.stopServer(NgircdNetwork::Leaf2), qPrintable(net.lastError()));
        for (int i = 0; i < 2; ++i)
            QTRY_VERIFY_WITH_TIMEOUT(seen[i].contains("Split found : leaf2.test.net"), 15000);
        QVERIFY(errors.isEmpty());
        watches.clear();
        SetExceptionReporter({});
        QVERIFY(net.stop());
    }
};

QTEST_MAIN(tst_EndToEnd)
#include "tst_e2e.moc"
