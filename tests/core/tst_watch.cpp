// The watch cycle with no window: the comparison and the refusals, checked on the lines and
// status texts it tells its listeners, and the start against a scripted server.

#include "core/uCorvane.h"
#include "core/uWatch.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "platform/report.h"
#include "settings/settings_store.h"
#include "support/scripted_irc_server.h"

#include <QCoreApplication>
#include <QTimer>
#include <QtTest>
#include <chrono>
#include <memory>
#include <optional>

using namespace corvane;

class tst_Watch : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TWatch> watch;
    QStringList lines;   // the text of each line, "+" appended where the list selects it
    QStringList servers; // the server of each split line
    QStringList status;  // "!" appended to the urgent ones
    QStringList errors;
    QStringList over; // "Split over" lines, kept apart from the comparison's

    static TStringList Names(const QStringList& l) {
        TStringList out;
        for (const QString& n : l)
            out.push_back(FromQ(n));
        return out;
    }

private slots:
    void initTestCase() {
        SocketStartup();
        SetExceptionReporter([this](const AnsiString& m) { errors << ToQ(m); });
    }
    void cleanupTestCase() { SetExceptionReporter({}); }

    void init() {
        lines.clear();
        servers.clear();
        status.clear();
        errors.clear();
        over.clear();
        watch = std::make_unique<TWatch>();
        watch->Identd1->SetPort(0);
        watch->OnLine = [this](const TWatchLine& l) {
            if (l.Kind == TLineKind::Over) {
                over << ToQ(l.Text);
                return;
            }
            lines << ToQ(l.Text) + (l.SelectLast ? "+" : "");
            if (l.Kind == TLineKind::Split)
                servers << ToQ(l.Server);
            else
                QVERIFY(l.Server.empty());
        };
        watch->OnStatus = [this](const AnsiString& t, bool urgent) {
            status << ToQ(t) + (urgent ? "!" : "");
        };
    }
    void cleanup() { watch.reset(); }

    void comparison_data() {
        QTest::addColumn<QList<QStringList>>("listings");
        QTest::addColumn<QStringList>("split");
        QTest::addColumn<QStringList>("baseline");

        QTest::newRow("first listing is the baseline")
            << QList<QStringList>{{"hub", "leaf1"}} << QStringList{} << QStringList{"hub", "leaf1"};
        QTest::newRow("two missing, in previous order")
            << QList<QStringList>{{"a", "b", "c", "d"}, {"c", "a"}} << QStringList{"b", "d"}
            << QStringList{"c", "a"};
        QTest::newRow("letter case does not split")
            << QList<QStringList>{{"Leaf.Net", "hub"}, {"hub", "leaf.net"}} << QStringList{}
            << QStringList{"hub", "leaf.net"};
        QTest::newRow("only ASCII letters fold")
            << QList<QStringList>{{"\xc3\xa9x"}, {"\xc3\x89X"}} << QStringList{"\xc3\xa9x"}
            << QStringList{"\xc3\x89X"};
        QTest::newRow("new servers are not reported")
            << QList<QStringList>{{"a"}, {"a", "b", "c"}} << QStringList{}
            << QStringList{"a", "b", "c"};
        QTest::newRow("empty listing reports all")
            << QList<QStringList>{{"a", "b"}, {}} << QStringList{"a", "b"} << QStringList{};
        QTest::newRow("duplicates reported twice") << QList<QStringList>{{"a", "b", "a"}, {"b"}}
                                                   << QStringList{"a", "a"} << QStringList{"b"};
        QTest::newRow("a split is reported once")
            << QList<QStringList>{{"a", "b"}, {"a"}, {"a"}, {"a"}} << QStringList{"b"}
            << QStringList{"a"};
        QTest::newRow("back and gone again")
            << QList<QStringList>{{"a", "b"}, {"a"}, {"a", "b"}, {"a"}} << QStringList{"b", "b"}
            << QStringList{"a"};
    }

    void comparison() {
        QFETCH(QList<QStringList>, listings);
        QFETCH(QStringList, split);
        QFETCH(QStringList, baseline);
        for (const QStringList& listing : listings) {
            status.clear();
            TStringList names = Names(listing);
            watch->LinksReceived(names);
            QCOMPARE(status, (QStringList{"Comparing...", ""}));
            QVERIFY(watch->Timer1->isActive());
        }
        QStringList expected;
        for (const QString& s : split)
            expected << "Split found : " + s; // splits leave the selection alone
        QCOMPARE(lines, expected);
        QCOMPARE(servers, split);
        QVERIFY(watch->Previous());
        QCOMPARE(*watch->Previous(), Names(baseline));
    }

    void identFailureLines_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("no permission")
            << int(ws::WSAEACCES)
            << QStringList{"Identd needs permission for port 113: see README",
                           "Identd servive not started"};
        QTest::newRow("held by another program")
            << int(ws::WSAEADDRINUSE)
            << QStringList{"Identd port already in use,", "Identd servive not started"};
        QTest::newRow("anything else")
            << int(ws::WSAENOBUFS)
            << QStringList{"Identd port already in use,", "Identd servive not started"};
    }
    void identFailureLines() {
        QFETCH(int, code);
        QFETCH(QStringList, lines);
        QStringList got;
        for (const auto& l : TWatch::IdentFailureLines(code, 113))
            got << ToQ(l);
        QCOMPARE(got, lines);
    }

    // A real refusal of the port for lack of permission, where the test may not bind it.
    void identPortNeedsPermission() {
        if (::geteuid() == 0)
            QSKIP("root may bind port 113");
        ScriptedIrcServer irc;
        Server = "127.0.0.1";
        Port = irc.port();
        watch->Identd1->SetPort(113);
        watch->Start();
        QCOMPARE(lines, (QStringList{"Identd needs permission for port 113: see README",
                                     "Identd servive not started+"}));
        watch->Stop();
    }

    // Start, the refusal of the first LINKS and the tick, on the wire and on the events.
    void refusedThenListed_data() {
        QTest::addColumn<QByteArray>("refusal");
        QTest::newRow("451") << QByteArray(":hub.test 451 * :Connection not registered\r\n");
        QTest::newRow("263") << QByteArray(":hub.test 263 Pelmor LINKS :Please wait a while\r\n");
    }
    void refusedThenListed() {
        QFETCH(QByteArray, refusal);
        ScriptedIrcServer irc;
        Server = "127.0.0.1";
        Port = irc.port();
        UserName = RealName = NickName = "Pelmor";
        watch->Start();
        QVERIFY(watch->Running());
        QVERIFY(irc.waitForClient());
        QVERIFY(irc.expectLine("USER Pelmor " + QByteArray::fromStdString(LocalName()) + " " +
                               QByteArray::fromStdString(LocalName()) + " :Pelmor"));
        QVERIFY(irc.expectLine("NICK Pelmor"));
        QVERIFY(irc.expectLine("LINKS"));
        QCOMPARE(status, (QStringList{"Connecting...!", "Looking up hostname!", "Connected!",
                                      "Login in...!", "Loged in..!", "Retrieving links list..."}));
        status.clear();

        irc.send("PING :42\r\n");
        QVERIFY(irc.expectLine("PONG :42"));
        QCOMPARE(lines, QStringList{"PONG :42+"});
        irc.send(refusal);
        QTRY_VERIFY_WITH_TIMEOUT(watch->Timer1->isActive(), 5000);
        QCOMPARE(status, (QStringList{"Pong!", ""}));
        QVERIFY(!watch->Previous());
        // After a 263 the server's pace is respected: the next LINKS waits 4 s.
        QVERIFY(irc.expectLine("LINKS", 6000));
        QCOMPARE(status.last(), QString("Looking for splits..."));
        irc.sendLinks("Pelmor", {"hub.test"});
        QTRY_VERIFY_WITH_TIMEOUT(watch->Previous().has_value(), 5000);

        watch->Stop();
        QVERIFY(!watch->Running());
        QVERIFY(!watch->Timer1->isActive());
        QVERIFY(irc.waitForClientClosed());
        QVERIFY(irc.unreadBytes().isEmpty());
        QVERIFY(errors.isEmpty());
    }

    // A watch on the scripted server up to its first listing.
    bool watchUntilListed(ScriptedIrcServer& irc, const QList<QByteArray>& names) {
        Server = "127.0.0.1";
        Port = irc.port();
        UserName = RealName = NickName = "Pelmor";
        watch->Start();
        if (!irc.waitForClient() ||
            !irc.expectLine("USER Pelmor " + LocalNameQ() + " " + LocalNameQ() + " :Pelmor") ||
            !irc.expectLine("NICK Pelmor") || !irc.expectLine("LINKS"))
            return false;
        irc.send(":hub.test 001 Pelmor :Welcome\r\n");
        irc.sendLinks("Pelmor", names);
        return QTest::qWaitFor([&] { return watch->Previous().has_value(); }, 5000);
    }
    static QByteArray LocalNameQ() { return QByteArray::fromStdString(LocalName()); }

    // The server closes, resets, or goes away for two attempts and comes back: the loss and
    // the recovery are said once each, the waits double, and a split of the meantime is found.
    void reconnect_data() {
        QTest::addColumn<QString>("loss");
        QTest::addColumn<int>("refusedAttempts");
        QTest::newRow("closed") << "close" << 0;
        QTest::newRow("reset") << "reset" << 0;
        QTest::newRow("away and back") << "away" << 2;
    }
    void reconnect() {
        QFETCH(QString, loss);
        QFETCH(int, refusedAttempts);
        ScriptedIrcServer irc;
        QVERIFY(watchUntilListed(irc, {"hub.test", "leaf1.test", "leaf2.test"}));
        lines.clear();
        status.clear();

        if (loss == "away")
            irc.stopListening();
        if (loss == "reset")
            irc.resetClient();
        else
            irc.closeClient();
        QTRY_COMPARE_WITH_TIMEOUT(lines, QStringList{"Connection lost to 127.0.0.1+"}, 5000);
        QCOMPARE(status,
                 (QStringList{"Connection Closed!", "Connection Closed - reconnecting in 2 s"}));
        QVERIFY(watch->Running());
        QVERIFY(!watch->Timer1->isActive());
        QVERIFY(watch->ReconnectTimer->isActive());
        QCOMPARE(watch->ReconnectTimer->interval(), 2000);

        // The test fires the waits itself: the back-off is read off the timer, not slept.
        int wait = 2000;
        for (int i = 0; i < refusedAttempts; ++i) {
            status.clear();
            watch->ReconnectTimerTimer();
            wait *= 2;
            const QString next = "Could not Connect Winsock Error : Connection refused - "
                                 "reconnecting in " +
                                 QString::number(wait / 1000) + " s";
            QTRY_COMPARE_WITH_TIMEOUT(status.value(status.size() - 1), next, 5000);
            QCOMPARE(status.first(), QString("Connecting...!"));
            QCOMPARE(watch->ReconnectTimer->interval(), wait);
        }
        QVERIFY(irc.listenAgain());
        status.clear();
        watch->ReconnectTimerTimer();
        QVERIFY(irc.waitForClient());
        QVERIFY(irc.expectLine("USER Pelmor " + LocalNameQ() + " " + LocalNameQ() + " :Pelmor"));
        QVERIFY(irc.expectLine("NICK Pelmor"));
        QVERIFY(irc.expectLine("LINKS"));
        QCOMPARE(status, (QStringList{"Connecting...!", "Looking up hostname!", "Connected!",
                                      "Login in...!", "Loged in..!", "Retrieving links list..."}));
        irc.send(":hub.test 001 Pelmor :Welcome back\r\n");
        irc.sendLinks("Pelmor", {"hub.test", "leaf2.test"});
        QTRY_COMPARE_WITH_TIMEOUT(
            lines,
            (QStringList{"Connection lost to 127.0.0.1+", "Reconnected to 127.0.0.1+",
                         "Split found : leaf1.test"}),
            5000);
        QVERIFY(errors.isEmpty());

        // A listing came: the next loss waits 2 s again.
        irc.closeClient();
        QTRY_VERIFY_WITH_TIMEOUT(watch->ReconnectTimer->isActive(), 5000);
        QCOMPARE(watch->ReconnectTimer->interval(), 2000);
        watch->Stop();
    }

    // The waits grow to five minutes and stay there.
    void backoffGrowsToFiveMinutes() {
        ScriptedIrcServer irc;
        QVERIFY(watchUntilListed(irc, {"hub.test"}));
        irc.stopListening();
        irc.closeClient();
        QTRY_VERIFY_WITH_TIMEOUT(watch->ReconnectTimer->isActive(), 5000);
        QList<int> waits{watch->ReconnectTimer->interval()};
        for (int i = 0; i < 9; ++i) {
            watch->ReconnectTimerTimer();
            QTRY_VERIFY_WITH_TIMEOUT(watch->ReconnectTimer->isActive(), 5000);
            waits << watch->ReconnectTimer->interval();
        }
        QCOMPARE(waits, (QList<int>{2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000,
                                    300000}));
        QCOMPARE(status.last(), QString("Could not Connect Winsock Error : Connection refused - "
                                        "reconnecting in 5 min"));
        QVERIFY(errors.isEmpty());
    }

    // Stop while waiting: nothing more is tried or scheduled.
    void stopDuringBackoff() {
        ScriptedIrcServer irc;
        QVERIFY(watchUntilListed(irc, {"hub.test"}));
        irc.closeClient();
        QTRY_VERIFY_WITH_TIMEOUT(watch->ReconnectTimer->isActive(), 5000);
        const int connections = irc.connectionCount();
        watch->Stop();
        QVERIFY(!watch->Running());
        QVERIFY(!watch->ReconnectTimer->isActive());
        QVERIFY(!watch->Timer1->isActive());
        watch->ReconnectTimerTimer(); // a late tick of the timer changes nothing
        QVERIFY(!Watcher);
        QVERIFY(!irc.waitForClient(300));
        QCOMPARE(irc.connectionCount(), connections);
    }

    // The nick in use, the nick refused, and the server's own words, as the watch tells them.
    void serverSays_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("failure");
        QTest::newRow("nick in use")
            << QByteArray(":hub.test 433 * Pelmor :Nickname already in use\r\n"
                          ":hub.test 433 * Pelmor_ :Nickname already in use\r\n")
            << QStringList{"Nickname in use: Pelmor, trying Pelmor_+",
                           "Nickname in use: Pelmor_, trying Pelmor2+"}
            << QString();
        QTest::newRow("ERROR once")
            << QByteArray("ERROR :Closing Link: 127.0.0.1 (Throttled)\r\n"
                          "ERROR :Closing Link: 127.0.0.1 (Throttled)\r\n")
            << QStringList{"Server: Closing Link: 127.0.0.1 (Throttled)+"} << QString();
        QTest::newRow("refusals, one each")
            << QByteArray(":hub.test 465 * :You are banned\r\n"
                          ":hub.test 464 * :Password incorrect\r\n")
            << QStringList{"Server: You are banned+", "Server: Password incorrect+"} << QString();
        QTest::newRow("erroneous nick stops the watch")
            << QByteArray(":hub.test 432 * Pelmor :Erroneous Nickname\r\n") << QStringList{}
            << QString("Nickname refused: Pelmor\rServer: Erroneous Nickname");
    }
    void serverSays() {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, listed);
        QFETCH(QString, failure);
        QStringList failures;
        watch->OnFailed = [&](const AnsiString& m, TStopReason r) {
            failures << ToQ(m) + (r == TStopReason::NickRefused ? " (nick)" : "");
        };
        ScriptedIrcServer irc;
        QVERIFY(startOn(irc));
        irc.send(bytes);
        if (failure.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(lines, listed, 5000);
            QVERIFY(watch->Running());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(failures, QStringList{failure + " (nick)"}, 5000);
            QVERIFY(!watch->Running());
            QVERIFY(!watch->Identd1->Enabled());
            QVERIFY(!Watcher);
            QVERIFY(irc.waitForClientClosed());
        }
        QVERIFY(errors.isEmpty());
        watch->Stop();
    }

    // Start on the scripted server, up to the first LINKS, whose lines are taken.
    bool startOn(ScriptedIrcServer& irc) {
        Server = "127.0.0.1";
        Port = irc.port();
        UserName = RealName = NickName = "Pelmor";
        watch->Start();
        if (!irc.waitForClient() ||
            !QTest::qWaitFor([&] { return irc.receivedBytes().endsWith("LINKS\r\n"); }, 5000))
            return false;
        while (!irc.nextLine(0).isNull()) {
        }
        return true;
    }

    // The next line the watch sends, CR LF cut off.
    static QByteArray sentLine(ScriptedIrcServer& irc) {
        const QByteArray line = irc.nextLine();
        return line.endsWith("\r\n") ? line.chopped(2) : line;
    }

    // A server that answers LINKS at most once in 10 s: after the first minute the watch is
    // refused at most once in ten, waits no longer than twice the pace, and a split shows in
    // about 20 s. The clock is the test's; each tick is fired as soon as its timer is set.
    void pacedServer() {
        using namespace std::chrono;
        TClockTime now{};
        watch->Clock = [&] { return now; };
        ScriptedIrcServer irc;
        QVERIFY(startOn(irc));
        irc.send(":hub.test 001 Pelmor :Welcome\r\n");

        QList<QByteArray> names{"hub.test", "leaf1.test"};
        std::optional<TClockTime> answered;
        int links = 0, refused = 0;
        std::optional<TClockTime> splitAt, splitSeen;
        QByteArray request = "LINKS";
        while (now < TClockTime{} + seconds(600)) {
            if (request == "LUSERS") {
                irc.send(":hub.test 251 Pelmor :There are 2 users and 0 services on " +
                         QByteArray::number(names.size()) + " servers\r\n");
            } else {
                QCOMPARE(request, QByteArray("LINKS"));
                const bool counted = now >= TClockTime{} + seconds(60);
                if (answered && now - *answered < seconds(10)) {
                    irc.send(":hub.test 263 Pelmor LINKS :Please wait a while and try again.\r\n");
                    refused += counted;
                } else {
                    irc.sendLinks("Pelmor", names);
                    answered = now;
                }
                links += counted;
            }
            QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
            if (!splitSeen && lines.contains("Split found : leaf1.test"))
                splitSeen = now;
            if (!splitAt && now >= TClockTime{} + seconds(300)) {
                splitAt = now;
                names.removeAll("leaf1.test");
            }
            QVERIFY(watch->Timer1->interval() <= 60000);
            now += milliseconds(watch->Timer1->interval());
            watch->Timer1Timer();
            request = sentLine(irc);
        }
        QVERIFY2(refused * 10 <= links, qPrintable(QString("%1 of %2").arg(refused).arg(links)));
        QVERIFY(watch->Timer1->interval() <= 20000);
        QVERIFY(splitSeen);
        QVERIFY2(
            *splitSeen - *splitAt <= seconds(25),
            qPrintable(QString::number(duration_cast<seconds>(*splitSeen - *splitAt).count())));
        QVERIFY(errors.isEmpty());
        watch->Stop();
    }

    // A network that hides its links: the watch says so once, follows the server count with
    // LUSERS, and shows why with the notice that came with the empty listing.
    void hiddenLinks() {
        ScriptedIrcServer irc;
        QVERIFY(startOn(irc));
        irc.send(":hub.test 001 Pelmor :Welcome\r\n"
                 ":hub.test 251 Pelmor :There are 9 users and 0 services on 3 servers\r\n"
                 ":hub.test NOTICE Pelmor :LINKS has been disabled\r\n");
        irc.sendLinks("Pelmor", {});
        QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
        watch->Timer1Timer();
        QCOMPARE(sentLine(irc), QByteArray("LINKS"));
        irc.sendLinks("Pelmor", {"hub.test"});
        QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
        QCOMPARE(lines, (QStringList{"Server: LINKS has been disabled",
                                     "This network hides its server links: splits cannot be seen "
                                     "by name"}));
        lines.clear();
        for (const int count : {2, 3}) {
            watch->Timer1Timer();
            QCOMPARE(sentLine(irc), QByteArray("LUSERS"));
            irc.send(":hub.test 251 Pelmor :There are 9 users and 0 services on " +
                     QByteArray::number(count) + " servers\r\n");
            QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
        }
        QCOMPARE(lines, (QStringList{"Servers lost : 1 (names hidden)", "Servers back : 1"}));
        QVERIFY(errors.isEmpty());
        watch->Stop();
    }

    // A listing past the bound is dropped whole: one line, the baseline kept, the tick armed.
    void listingTooLong() {
        auto* session = new TCorvane(6667, "irc.test", "u", "h", "r", "Pelmor");
        watch->Adopt(session);
        session->ParseLine(":h 364 Pelmor hub.test h :0 x");
        session->ParseLine(":h 365 Pelmor * :End");
        QVERIFY(watch->Previous());
        watch->Timer1->stop();
        session->RequestLinks(); // never connected: the command goes nowhere
        for (std::size_t i = 0; i <= TCorvane::kMaxLinks; ++i)
            session->ParseLine(":h 364 Pelmor s" + std::to_string(i) + " h :0 x");
        session->ParseLine(":h 365 Pelmor * :End");
        QCOMPARE(lines, QStringList{"Listing too long: 100001 servers, ignored+"});
        QCOMPARE(*watch->Previous(), TStringList{"hub.test"});
        QVERIFY(watch->Timer1->isActive());
        watch->Stop();
    }

    void identRequestsAreTwoLines() {
        watch->Identd1Request("6193, 23", "127.0.0.1", "6193, 23 : USERID : UNIX : PELMOR");
        QCOMPARE(lines, (QStringList{"Identd request from 127.0.0.1",
                                     "Replied 6193, 23 : USERID : UNIX : PELMOR+"}));
    }
};

QTEST_GUILESS_MAIN(tst_Watch)
#include "tst_watch.moc"
