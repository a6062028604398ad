// Desktop notifications: what the watch's happenings make, sent to a fake notification service
// on a private session bus that the test starts and stops; a bus with no service, and no bus.

#include "core/detector.h"
#include "core/net_tree.h"
#include "core/uWatch.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "notify/alerts.h"
#include "notify/notifier.h"
#include "platform/report.h"
#include "support/fake_notifications.h"
#include "support/local_watch.h"
#include "support/scripted_irc_server.h"

#include <QDBusConnection>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>
#include <memory>

using namespace corvane;
using namespace std::chrono_literals;

class tst_Notify : public QObject {
    Q_OBJECT

private:
    PrivateBus bus;
    std::unique_ptr<FakeNotifications> fake;

    QDBusConnection Connect() { return bus.connect(); }
    bool Serve() { return bus.serve(*fake); }
    void Unserve() { bus.unserve(); }

    // The calls before the sentinel, once it has come: they came in order on one connection.
    QStringList Before(TAlerts& alerts) {
        alerts.Answer({TWatchLine::SplitFound("sentinel")});
        if (!QTest::qWaitFor(
                [&] {
                    return !fake->calls.isEmpty() && fake->calls.last().Body.endsWith(": sentinel");
                },
                5000))
            return {"no sentinel"};
        QStringList out = fake->bodies();
        out.removeLast();
        return out;
    }

private slots:
    void initTestCase() {
        SocketStartup();
        // Nothing of this test may reach the desktop's own bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus");
        QVERIFY2(bus.start(), "dbus-daemon does not start");
    }

    void init() {
        fake = std::make_unique<FakeNotifications>();
        QVERIFY(Serve());
    }

    void cleanup() {
        // The fake leaves the bus before it is destroyed, because serve was given a reference to
        // it.
        Unserve();
        fake.reset();
    }

    // Steps as the detector is driven: welcome NAME | links [NAME...] | tree [NAME:UPLINK...] |
    // count N | wait SECONDS;
    // the notifications of every answer, through the detector's lines, the alerts and the bus.
    // A split over is as long as its line says: between the listings around its two ends.
    void answers_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("markup");
        QTest::addColumn<QStringList>("sent");
        QTest::newRow("the first listing: none")
            << QStringList{"links hub a b"} << false << QStringList{};
        QTest::newRow("two splits, one call")
            << QStringList{"links hub a b", "links hub"} << false
            << QStringList{"Net split | 2 servers split from irc.test: a, b"};
        QTest::newRow("one split") << QStringList{"links hub a", "links hub"} << false
                                   << QStringList{"Net split | 1 server split from irc.test: a"};
        QTest::newRow("a split over")
            << QStringList{"links hub a", "links hub", "wait 75", "links hub a"} << false
            << QStringList{"Net split | 1 server split from irc.test: a",
                           "Split over | a back on irc.test after 0 s\u20131 min 15 s"};
        QTest::newRow("twelve splits: ten named")
            << QStringList{"links hub s1 s2 s3 s4 s5 s6 s7 s8 s9 s10 s11 s12", "links hub"} << false
            << QStringList{"Net split | 12 servers split from irc.test: s1, s2, s3, s4, s5, s6, "
                           "s7, s8, s9, s10 and 2 more"};
        QTest::newRow("five back at once")
            << QStringList{"links hub a b c d e", "links hub", "wait 5", "links hub a b c d e"}
            << false
            << QStringList{"Net split | 5 servers split from irc.test: a, b, c, d, e",
                           "Split over | a back on irc.test after 0\u20135 s",
                           "Split over | b back on irc.test after 0\u20135 s",
                           "Split over | c back on irc.test after 0\u20135 s",
                           "Split over | 2 more back on irc.test: d, e"};
        QTest::newRow("a count drop where links are hidden")
            << QStringList{"welcome hub", "count 4", "links",   "links",  "ask",
                           "count 4",     "links",   "count 2", "count 3"}
            << false << QStringList{"Servers lost | 2 servers split from irc.test (names hidden)"};
        QTest::newRow("a part of the network: one call for it")
            << QStringList{"tree hub:hub m2:hub a:m2 b:m2 e:hub", "tree hub:hub e:hub"} << false
            << QStringList{"Net split | m2 split from hub, taking 2 servers with it"};
        QTest::newRow("a part and a lone server")
            << QStringList{"tree hub:hub m1:hub m2:hub a:m2", "tree hub:hub"} << false
            << QStringList{"Net split | m2 split from hub, taking 1 server with it",
                           "Net split | 1 server split from irc.test: m1"};
        QTest::newRow("a server new to the network")
            << QStringList{"links hub a", "links hub a b", "links hub a b"} << false
            << QStringList{"Server linked | b joined irc.test"};
        QTest::newRow("a hub linked with its leaves: one call")
            << QStringList{"links hub", "links hub m1 a b"} << false
            << QStringList{"Server linked | 3 servers joined irc.test: m1, a, b"};
        // Once for the time without answers, when they come again: from the last answer.
        QTest::newRow("blind time")
            << QStringList{"welcome hub", "ask",         "links hub a", "wait 2", "ask",
                           "wait 64",     "links hub a", "wait 2",      "ask",    "links hub a"}
            << false
            << QStringList{"No answer | hub answered nothing for 1 min 6 s: splits in that time "
                           "may be missed"};
        QTest::newRow("peer text visible")
            << QStringList{"links hub <b>\xe2\x80\xae.net", "links hub"} << false
            << QStringList{"Net split | 1 server split from irc.test: <b><U+202E>.net"};
        QTest::newRow("peer text escaped for a service that reads markup")
            << QStringList{"links hub <b>\xe2\x80\xae&.net", "links hub"} << true
            << QStringList{"Net split | 1 server split from irc.test: "
                           "&lt;b&gt;&lt;U+202E&gt;&amp;.net"};
    }

    void answers() {
        QFETCH(QStringList, steps);
        QFETCH(bool, markup);
        QFETCH(QStringList, sent);
        if (markup)
            fake->capabilities << "body-markup";
        // The alerts name the network the watch started on; its name finds no address, so
        // nothing leaves the host.
        ws::SetResolver([](const std::string&) -> std::uint32_t { return 0; });
        const auto restore = qScopeGuard([] { ws::SetResolver(nullptr); });
        TWatch watch;
        watch.Identd1->SetPort(0);
        TWatchSettings network = LocalWatch(6668);
        network.Server = "irc.test";
        watch.Start(network);
        TNotifier notifier(Connect());
        TAlerts alerts(watch, [&](const QString& s, const QString& b) { notifier.Send(s, b); });
        TDetector detector;
        TClockTime now{};
        for (const QString& step : steps) {
            const QString verb = step.section(' ', 0, 0);
            const QString rest = step.section(' ', 1);
            TStringList names;
            for (const QString& n : rest.split(' ', Qt::SkipEmptyParts))
                names.push_back(FromQ(n));
            if (verb == "welcome")
                detector.Welcome(FromQ(rest), now);
            else if (verb == "links")
                alerts.Answer(detector.Listing(names, now));
            else if (verb == "tree") {
                std::vector<TLinkEntry> entries;
                for (AnsiString& n : names) {
                    const std::size_t colon = n.find(':');
                    entries.push_back({n.substr(0, colon), n.substr(colon + 1), 1, {}});
                    n.resize(colon);
                }
                alerts.Answer(detector.Listing(
                    names, now, std::make_shared<const TNetTree>(std::move(entries))));
            } else if (verb == "count")
                alerts.Answer(detector.ServerCount(rest.toInt(), now));
            else if (verb == "ask")
                detector.NextAsk(now);
            else if (verb == "wait")
                now += std::chrono::seconds(rest.toInt());
        }
        QCOMPARE(Before(alerts), sent);
        for (const FakeNotifications::Call& c : fake->calls) {
            QCOMPARE(c.App, QString("Corvane"));
            QVERIFY2(c.Icon == "corvane" || (c.Icon.startsWith("file:///") &&
                                             QFileInfo(QUrl(c.Icon).toLocalFile()).isFile()),
                     qPrintable(c.Icon));
            QCOMPARE(c.Actions, QStringList{}); // no one to tell of a click
            QCOMPARE(c.Hints.value("desktop-entry").toString(), QString("corvane"));
        }
        // The service was asked what it reads once, not for each notification.
        QCOMPARE(fake->asked, 1);
    }

    // The watch itself, against a scripted server: a listing's splits through its answer, and
    // a connection lost for longer than the wait; with Notify 0, nothing of either.
    void watchSplitsAndLoss_data() {
        QTest::addColumn<bool>("notify");
        QTest::addColumn<QByteArray>("isupport"); // the server's 005 after the nick, if any
        QTest::addColumn<QString>("network");     // as the notices name it
        QTest::newRow("Notify 1") << true << QByteArray() << "127.0.0.1";
        QTest::newRow("Notify 0") << false << QByteArray() << "";
        // A server that names its network: the notices say that name.
        QTest::newRow("NETWORK= in 005")
            << true << QByteArray("NETWORK=TestNet :are supported") << "TestNet";
    }

    void watchSplitsAndLoss() {
        QFETCH(bool, notify);
        QFETCH(QByteArray, isupport);
        QFETCH(QString, network);
        ScriptedIrcServer irc;
        TWatch watch;
        watch.Identd1->SetPort(0);
        TNotifier notifier(Connect());
        TAlerts alerts(watch, [&](const QString& s, const QString& b) { notifier.Send(s, b); });
        alerts.LostAfter = 1s;
        alerts.Wanted = [notify] { return notify; };
        watch.OnAnswerLine = [&](const TWatchLine& l) { alerts.Line(l); };
        watch.OnAnswer = [&] { alerts.Answered(); };
        QElapsedTimer lost; // from the loss itself, however late the test sees it
        watch.OnConnection = [&](bool isLost) {
            if (isLost)
                lost.start();
            alerts.Connection(isLost);
        };
        watch.Start(LocalWatch(irc.port()));
        QVERIFY(irc.waitForClient());
        QByteArray line;
        do
            line = irc.nextLine();
        while (!line.isNull() && line != "LINKS\r\n");
        QCOMPARE(line, QByteArray("LINKS\r\n"));
        if (!isupport.isEmpty())
            irc.send(":hub.test 001 Pelmor :Welcome\r\n:hub.test 005 Pelmor " + isupport + "\r\n");
        irc.sendLinks("Pelmor", {"hub.test", "leaf1.test", "leaf2.test"});
        QTRY_VERIFY_WITH_TIMEOUT(watch.Previous() != nullptr, 5000);
        QVERIFY(irc.expectLine("LINKS", 5000));
        irc.sendLinks("Pelmor", {"hub.test"});
        QTRY_VERIFY_WITH_TIMEOUT(watch.Timer1->isActive(), 5000);
        irc.stopListening(); // the reconnects fail: the loss lasts
        irc.closeClient();
        QTRY_VERIFY_WITH_TIMEOUT(watch.Disconnected(), 5000);
        if (notify) {
            QTRY_COMPARE_WITH_TIMEOUT(fake->calls.size(), 2, 5000);
            // A coarse timer may fire a little early, never much.
            QVERIFY(lost.elapsed() >= 900);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(lost.elapsed() > 1500, 5000);
        }
        alerts.Wanted = {};
        const QStringList expected = notify ? QStringList{"Net split | 2 servers split from " +
                                                              network + ": leaf1.test, leaf2.test",
                                                          "Connection lost | No connection to " +
                                                              network + " for more than 1 s"}
                                            : QStringList{};
        QCOMPARE(Before(alerts), expected);
    }

    // The headless program notifies as the window does, on the session bus it is given.
    void headlessWatchNotifies() {
        ScriptedIrcServer irc;
        QTemporaryDir config;
        QVERIFY(QDir(config.path()).mkdir("corvane"));
        QVERIFY(QFile::setPermissions(config.filePath("corvane"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QFile store(config.filePath("corvane/registry.reg"));
        QVERIFY(store.open(QIODevice::WriteOnly));
        store.write("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Corvane]\n"
                    "\"Server\"=\"127.0.0.1\"\n\"Port\"=dword:" +
                    QByteArray::number(irc.port(), 16).rightJustified(8, '0') + "\n");
        store.close();
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", config.path());
        // Its history too: never the file of the user who runs the tests.
        env.insert("XDG_DATA_HOME", config.path());
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
        program.setProcessEnvironment(env);
        program.start(CORVANE_HEADLESS, {"--ident-port", "0", "--quiet"});
        QVERIFY(program.waitForStarted(5000));
        const auto stop = qScopeGuard([&] {
            program.terminate();
            program.waitForFinished(5000);
        });
        QVERIFY(irc.waitForClient());
        QByteArray line;
        do
            line = irc.nextLine();
        while (!line.isNull() && line != "LINKS\r\n");
        irc.sendLinks("Pelmor", {"hub.test", "leaf1.test", "leaf2.test"});
        QVERIFY(irc.expectLine("LINKS", 5000));
        irc.sendLinks("Pelmor", {"hub.test"});
        QTRY_COMPARE_WITH_TIMEOUT(
            fake->bodies(),
            QStringList{"Net split | 2 servers split from 127.0.0.1: leaf1.test, leaf2.test"},
            5000);
        QCOMPARE(fake->calls.first().App, QString("Corvane"));
    }

    // A loss that ends, by a welcome or by Stop, before the wait is over is not told.
    void lossEndedInTimeIsNotTold_data() {
        QTest::addColumn<bool>("welcome"); // or Stop
        QTest::newRow("reconnected") << true;
        QTest::newRow("stopped") << false;
    }

    void lossEndedInTimeIsNotTold() {
        QFETCH(bool, welcome);
        ScriptedIrcServer irc;
        TWatch watch;
        watch.Identd1->SetPort(0);
        TNotifier notifier(Connect());
        TAlerts alerts(watch, [&](const QString& s, const QString& b) { notifier.Send(s, b); });
        // Longer than the first back-off of 2 s, after which the watch connects again.
        alerts.LostAfter = welcome ? 3500ms : 500ms;
        QElapsedTimer clock;
        watch.OnConnection = [&](bool lost) {
            alerts.Connection(lost);
            if (lost) {
                clock.start();
                if (!welcome)
                    QTimer::singleShot(0, &irc, [&] { watch.Stop(); });
            }
        };
        watch.Start(LocalWatch(irc.port()));
        QVERIFY(irc.waitForClient());
        // A word first: a close with none would have the watch ask the port about TLS.
        irc.send(":hub.test NOTICE * :*** Looking up your hostname\r\n");
        irc.closeClient();
        QTRY_VERIFY_WITH_TIMEOUT(clock.isValid(), 5000);
        if (welcome) {
            QVERIFY(irc.waitForClient(5000));
            QVERIFY(irc.expectLine("USER Pelmor " + QByteArray::fromStdString(LocalName()) + " " +
                                   QByteArray::fromStdString(LocalName()) + " :Pelmor"));
            irc.send(":hub.test 001 Pelmor :Welcome\r\n");
            QTRY_VERIFY_WITH_TIMEOUT(!watch.Disconnected(), 5000);
            QVERIFY(clock.elapsed() < 3500);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!watch.Running(), 5000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(clock.elapsed() > alerts.LostAfter.count() + 500, 6000);
        QCOMPARE(Before(alerts), QStringList{});
    }

    // The theme's icon where the program is installed; its own file, found from the
    // program's folder, where it runs from a build tree.
    void iconFor_data() {
        QTest::addColumn<QString>("themed"); // a file below the theme's folder, or none
        QTest::addColumn<bool>("own");
        QTest::addColumn<QString>("expected"); // "own": the own file's URI
        QTest::newRow("installed, scalable")
            << "icons/hicolor/scalable/apps/corvane.svg" << true << "corvane";
        QTest::newRow("installed, 48 px")
            << "icons/hicolor/48x48/apps/corvane.png" << false << "corvane";
        QTest::newRow("another program's icon only")
            << "icons/hicolor/48x48/apps/other.png" << true << "own";
        QTest::newRow("a build tree") << QString() << true << "own";
        QTest::newRow("nowhere") << QString() << false << "corvane";
    }
    void iconFor() {
        QFETCH(QString, themed);
        QFETCH(bool, own);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const auto make = [&](const QString& path) {
            QVERIFY(QDir().mkpath(QFileInfo(dir.filePath(path)).path()));
            QFile f(dir.filePath(path));
            QVERIFY(f.open(QIODevice::WriteOnly));
        };
        if (!themed.isEmpty())
            make("data/" + themed);
        QVERIFY(QDir().mkpath(dir.filePath("bin")));
        if (own)
            make("share/icons/hicolor/128x128/apps/corvane.png");
        const QString ownUri =
            QUrl::fromLocalFile(
                QFileInfo(dir.filePath("share/icons/hicolor/128x128/apps/corvane.png"))
                    .canonicalFilePath())
                .toString();
        QCOMPARE(
            TNotifier::IconFor({dir.filePath("none"), dir.filePath("data")}, dir.filePath("bin")),
            expected == "own" ? ownUri : expected);
    }

    // A click on a notification (its default action) calls back, where the service has
    // actions; a click on another program's notification does not.
    void clickCallsBack_data() {
        QTest::addColumn<bool>("actions");  // the service has them
        QTest::addColumn<bool>("listened"); // someone to tell
        QTest::newRow("actions, a window") << true << true;
        QTest::newRow("no actions") << false << true;
        QTest::newRow("headless") << true << false;
    }
    void clickCallsBack() {
        QFETCH(bool, actions);
        QFETCH(bool, listened);
        if (actions)
            fake->capabilities << "actions";
        TNotifier notifier(Connect());
        int clicks = 0;
        if (listened)
            notifier.OnActivated = [&clicks] { ++clicks; };
        notifier.Send("Net split", "first");
        QTRY_COMPARE_WITH_TIMEOUT(fake->calls.size(), 1, 5000);
        const bool offered = actions && listened;
        const QStringList expected = offered ? QStringList{"default", "Show"} : QStringList{};
        QCOMPARE(fake->calls.first().Actions, expected);
        if (!offered)
            return;
        // Its id is known once Notify has answered: a second notification's answer after it.
        notifier.Send("Net split", "second");
        QTRY_COMPARE_WITH_TIMEOUT(fake->calls.size(), 2, 5000);
        QTest::qWait(100);
        emit fake->ActionInvoked(77, "default"); // not ours
        emit fake->ActionInvoked(1, "other");
        emit fake->ActionInvoked(1, "default");
        QTRY_COMPARE_WITH_TIMEOUT(clicks, 1, 5000);
        emit fake->ActionInvoked(77, "default");
        QTest::qWait(200);
        QCOMPARE(clicks, 1);
    }

    // A bus with no notification service: nothing fails, the service is asked once and not
    // for every split, and one that comes later gets the next notification.
    void serviceAbsentThenThere() {
        Unserve();
        TNotifier notifier(Connect());
        notifier.Send("Net split", "first");
        // The one call is the question to the service; the notification itself is held back until
        // the answer.
        QCOMPARE(notifier.Calls(), 1);
        // Until the bus has answered, notifications wait; then they are dropped.
        for (int i = 0; i < 5; ++i)
            notifier.Send("Net split", "waiting");
        QTRY_VERIFY_WITH_TIMEOUT(notifier.Absent(), 5000);
        for (int i = 0; i < 100; ++i)
            notifier.Send("Net split", "dropped " + QString::number(i));
        QCOMPARE(notifier.Calls(), 1);

        QVERIFY(Serve());
        // Sends again at each poll, because what is sent before the notifier has noticed the
        // service is dropped. The first body to arrive must be "later": nothing from the time
        // without a service is sent on.
        QTRY_VERIFY_WITH_TIMEOUT((notifier.Send("Net split", "later"), !fake->calls.isEmpty()),
                                 5000);
        QCOMPARE(fake->calls.first().Body, QString("later"));
    }

    // No bus at all, the session's (which this test points nowhere) or one given: no call.
    void noBus_data() {
        QTest::addColumn<bool>("session");
        QTest::newRow("the session bus") << true;
        QTest::newRow("a bus given") << false;
    }

    void noBus() {
        QFETCH(bool, session);
        std::unique_ptr<TNotifier> notifier =
            session ? std::make_unique<TNotifier>()
                    : std::make_unique<TNotifier>(QDBusConnection::connectToBus(
                          QString("unix:path=/nonexistent/bus"), "nowhere"));
        for (int i = 0; i < 10; ++i)
            notifier->Send("Net split", "nowhere");
        // Without a connection not even the question about the service is counted as a call.
        QCOMPARE(notifier->Calls(), 0);
    }
};

QTEST_GUILESS_MAIN(tst_Notify)
#include "tst_notify.moc"
