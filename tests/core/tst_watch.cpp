// The watch cycle with no window: the comparison and the refusals, checked on the lines and
// status texts it tells its listeners, and the start against a scripted server.

#include "core/uCorvane.h"
#include "core/uWatch.h"
#include "core/watch_hub.h"
#include "history/history.h"
#include "history/splits.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "platform/report.h"
#include "support/client_fixtures.h"
#include "support/local_watch.h"
#include "support/loopback.h"
#include "support/scripted_irc_server.h"
#include "support/test_certs.h"
#include "support/tls_peer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <chrono>
#include <initializer_list>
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
    QStringList over;         // "Split over" lines, kept apart from the comparison's
    QList<TWatchLine> events; // every event, as told

    // A back-off of base with its jitter: up to a fifth more.
    static bool Backoff(int wait, int base) { return wait >= base && wait <= base + base / 5; }

    static TStringList Names(const QStringList& l) {
        TStringList out;
        for (const QString& n : l)
            out.push_back(FromQ(n));
        return out;
    }

private:
    // The watch on the test's clock Now, started and registered on Irc.
    bool startTimed(ScriptedIrcServer& Irc, TClockTime& Now) {
        watch->Clock = [&Now] { return Now; };
        if (!startOn(Irc))
            return false;
        Irc.send(":hub.test 001 Pelmor :Welcome\r\n");
        return true;
    }

    // A server that answers LINKS at most once in 10 s, to anyone, as hybrid does (a refusal
    // does not move its clock), and every LUSERS with the count of Names. Answer tells whether
    // it refused.
    struct TPacedServer {
        ScriptedIrcServer& Irc;
        const TWatch& Watch;
        std::optional<TClockTime> Answered = {};
        bool Answer(const QByteArray& Request, const QList<QByteArray>& Names, TClockTime Now) {
            if (Request == "LUSERS") {
                Irc.send(":hub.test 251 Pelmor :There are 2 users and 0 services on " +
                         QByteArray::number(Names.size()) + " servers\r\n");
                return false;
            }
            if (Answered && Now - *Answered < std::chrono::seconds(10)) {
                Irc.send(":hub.test 263 Pelmor LINKS :Please wait a while and try again.\r\n");
                return true;
            }
            Irc.sendLinks("Pelmor", Names);
            Answered = Now;
            // A listing that lacks a server of the one before asks LUSERS at once, for the
            // users the split took.
            const bool lost = std::any_of(Listed.begin(), Listed.end(),
                                          [&](const QByteArray& n) { return !Names.contains(n); });
            Listed = Names;
            if (lost && Irc.nextLine(10000) == "LUSERS\r\n") {
                Irc.send(":hub.test 251 Pelmor :There are 2 users and 0 services on " +
                         QByteArray::number(Names.size()) + " servers\r\n");
                // Taken before the clock goes on: the count is of this moment.
                if (!QTest::qWaitFor([this] { return !Watch.UsersTimer->isActive(); }, 10000))
                    qWarning("the count of the split's LUSERS was not taken");
            }
            return false;
        }
        QList<QByteArray> Listed = {};
    };

private slots:
    // The reporter is global and serves the whole run; init empties what it gathered before each
    // test.
    void initTestCase() {
        SocketStartup();
        SetExceptionReporter([this](const AnsiString& m) { errors << ToQ(m); });
    }
    // The reporter refers to this object, so it is taken out before the object goes.
    void cleanupTestCase() { SetExceptionReporter({}); }

    void init() {
        lines.clear();
        servers.clear();
        status.clear();
        errors.clear();
        over.clear();
        events.clear();
        watch = std::make_unique<TWatch>();
        watch->Identd1->SetPort(0);
        watch->OnLine = [this](const TWatchLine& l) {
            events << l;
            if (l.Kind == TLineKind::Over) {
                over << ToQ(l.Text);
                return;
            }
            lines << ToQ(l.Text) + (l.SelectLast ? "+" : "");
            if (l.Kind == TLineKind::Split)
                servers << ToQ(l.Server);
            else if (l.What == TEvent::ServerLinked || l.What == TEvent::StillSplit)
                QVERIFY(l.Text.ends_with(" : " + l.Server));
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
        QTest::addColumn<QStringList>("linked"); // new to the watch, after the first listing

        QTest::newRow("first listing is the baseline")
            << QList<QStringList>{{"hub", "leaf1"}} << QStringList{} << QStringList{"hub", "leaf1"}
            << QStringList{};
        QTest::newRow("two missing, in previous order")
            << QList<QStringList>{{"a", "b", "c", "d"}, {"c", "a"}} << QStringList{"b", "d"}
            << QStringList{"c", "a"} << QStringList{};
        QTest::newRow("letter case does not split")
            << QList<QStringList>{{"Leaf.Net", "hub"}, {"hub", "leaf.net"}} << QStringList{}
            << QStringList{"hub", "leaf.net"} << QStringList{};
        QTest::newRow("only ASCII letters fold")
            << QList<QStringList>{{"\xc3\xa9x"}, {"\xc3\x89X"}} << QStringList{"\xc3\xa9x"}
            << QStringList{"\xc3\x89X"} << QStringList{"\xc3\x89X"};
        QTest::newRow("new servers are linked, not split")
            << QList<QStringList>{{"a"}, {"a", "b", "c"}} << QStringList{}
            << QStringList{"a", "b", "c"} << QStringList{"b", "c"};
        QTest::newRow("empty listing reports all")
            << QList<QStringList>{{"a", "b"}, {}} << QStringList{"a", "b"} << QStringList{}
            << QStringList{};
        QTest::newRow("duplicates reported twice")
            << QList<QStringList>{{"a", "b", "a"}, {"b"}} << QStringList{"a", "a"}
            << QStringList{"b"} << QStringList{};
        QTest::newRow("a split is reported once")
            << QList<QStringList>{{"a", "b"}, {"a"}, {"a"}, {"a"}} << QStringList{"b"}
            << QStringList{"a"} << QStringList{};
        QTest::newRow("back and gone again")
            << QList<QStringList>{{"a", "b"}, {"a"}, {"a", "b"}, {"a"}} << QStringList{"b", "b"}
            << QStringList{"a"} << QStringList{};
    }

    void comparison() {
        QFETCH(QList<QStringList>, listings);
        QFETCH(QStringList, split);
        QFETCH(QStringList, baseline);
        QFETCH(QStringList, linked);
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
        for (const QString& s : linked)
            expected << "Server linked : " + s;
        QCOMPARE(lines, expected);
        QCOMPARE(servers, split);
        QVERIFY(watch->Previous());
        QCOMPARE(*watch->Previous(), Names(baseline));
    }

    // The column named lines is fetched into a local that hides the member: this test looks at
    // returned texts, not at told ones.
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
        // A code with no text of its own gets the words for a port in use.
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
        watch->Identd1->SetPort(113);
        watch->Start(LocalWatch(irc.port()));
        QCOMPARE(lines, (QStringList{"Identd needs permission for port 113: see README",
                                     "Identd servive not started+"}));
        watch->Stop();
    }

    // Start, the refusal of the first LINKS and the tick, on the wire and on the events.
    // A LINKS refused: after the welcome the next goes a cycle later and the refusal counts;
    // the one that went with the registration, refused before it was through, goes again at
    // the welcome and is no refusal of the watch's.
    void refusedThenListed_data() {
        QTest::addColumn<QByteArray>("refusal");
        QTest::addColumn<bool>("welcomed");
        QTest::newRow("451 before the welcome")
            << QByteArray(":hub.test 451 * :Connection not registered\r\n") << false;
        QTest::newRow("263 before the welcome")
            << QByteArray(":hub.test 263 * LINKS :Please wait a while\r\n") << false;
        QTest::newRow("263 after the welcome")
            << QByteArray(":hub.test 263 Pelmor LINKS :Please wait a while\r\n") << true;
    }
    void refusedThenListed() {
        QFETCH(QByteArray, refusal);
        QFETCH(bool, welcomed);
        ScriptedIrcServer irc;
        watch->Start(LocalWatch(irc.port()));
        QVERIFY(watch->Running());
        QVERIFY(irc.waitForClient());
        QVERIFY(irc.expectLine("USER Pelmor " + QByteArray::fromStdString(LocalName()) + " " +
                               QByteArray::fromStdString(LocalName()) + " :Pelmor"));
        QVERIFY(irc.expectLine("NICK Pelmor"));
        QVERIFY(irc.expectLine("LINKS"));
        // "Looking up hostname" only while the name is looked up.
        QCOMPARE(status, (QStringList{"Connecting...!", "Looking up hostname!", "Connecting...!",
                                      "Connected!", "Login in...!", "Loged in..!",
                                      "Retrieving links list..."}));
        status.clear();

        irc.send("PING :42\r\n");
        QVERIFY(irc.expectLine("PONG :42"));
        QCOMPARE(lines, QStringList{"PONG :42+"});
        if (welcomed)
            irc.send(":hub.test 001 Pelmor :Welcome\r\n");
        irc.send(refusal);
        QElapsedTimer asked;
        if (welcomed) {
            QTRY_VERIFY_WITH_TIMEOUT(watch->Timer1->isActive(), 5000);
            QCOMPARE(status, (QStringList{"Pong!", ""}));
            asked.start();
            // After a 263 the next LINKS goes a little later, and it goes.
            QVERIFY(irc.expectLine("LINKS", 6000));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(watch->Tally().LinksRefused, std::uint64_t(0), 5000);
            QTest::qWait(100);
            QVERIFY(!watch->Timer1->isActive());
            asked.start();
            irc.send(":hub.test 001 Pelmor :Welcome\r\n");
            QVERIFY(irc.expectLine("LINKS", 6000));
            QVERIFY2(asked.elapsed() < 1000, qPrintable(QString::number(asked.elapsed())));
        }
        QVERIFY(!watch->Previous());
        QCOMPARE(watch->Tally().LinksRefused, std::uint64_t(welcomed ? 1 : 0));
        QCOMPARE(status.last(), QString("Looking for splits..."));
        irc.sendLinks("Pelmor", {"hub.test"});
        QTRY_VERIFY_WITH_TIMEOUT(watch->Previous() != nullptr, 5000);

        watch->Stop();
        QVERIFY(!watch->Running());
        QVERIFY(!watch->Timer1->isActive());
        QVERIFY(irc.waitForClientClosed());
        QVERIFY(irc.unreadBytes().isEmpty());
        QVERIFY(errors.isEmpty());
    }

    // A watch on the scripted server up to its first listing.
    bool watchUntilListed(ScriptedIrcServer& irc, const QList<QByteArray>& names) {
        watch->Start(LocalWatch(irc.port()));
        if (!irc.waitForClient() ||
            !irc.expectLine("USER Pelmor " + LocalNameQ() + " " + LocalNameQ() + " :Pelmor") ||
            !irc.expectLine("NICK Pelmor") || !irc.expectLine("LINKS"))
            return false;
        irc.send(":hub.test 001 Pelmor :Welcome\r\n");
        irc.sendLinks("Pelmor", names);
        return QTest::qWaitFor([&] { return watch->Previous() != nullptr; }, 5000);
    }
    static QByteArray LocalNameQ() { return QByteArray::fromStdString(LocalName()); }

    // The server closes, resets, or goes away for two attempts and comes back: the loss and
    // the recovery are said once each, the waits double, and a split of the meantime is found.
    void reconnect_data() {
        // refusedAttempts is the number of reconnects tried while nobody listens; each should
        // double the wait.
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

        // The port closes before the connection does, so a reconnect cannot slip in between.
        if (loss == "away")
            irc.stopListening();
        if (loss == "reset")
            irc.resetClient();
        else
            irc.closeClient();
        QTRY_COMPARE_WITH_TIMEOUT(lines, QStringList{"Connection lost to 127.0.0.1+"}, 5000);
        // The close is told first, as urgent, and then replaced by the wait, which is not.
        QCOMPARE(status,
                 (QStringList{"Connection Closed!", "Connection Closed - reconnecting in 2 s"}));
        QVERIFY(watch->Running());
        // Of these two timers only the reconnect one may run: a tick now would ask for LINKS with
        // no connection.
        QVERIFY(!watch->Timer1->isActive());
        QVERIFY(watch->ReconnectTimer->isActive());
        // The wait lies between 2000 and 2400 ms, the jitter being added on top and not taken off.
        QVERIFY(Backoff(watch->ReconnectTimer->interval(), 2000));

        // The test fires the waits itself: the back-off is read off the timer, not slept.
        int wait = 2000;
        for (int i = 0; i < refusedAttempts; ++i) {
            status.clear();
            watch->ReconnectTimerTimer();
            // Two refused tries bring the base to 4000 and then 8000, so the waits read may reach
            // 4800 and 9600.
            wait *= 2;
            // The list was just emptied and may still be so; value() then gives an empty text
            // where last() would fail.
            QTRY_VERIFY_WITH_TIMEOUT(status.value(status.size() - 1).contains("reconnecting"),
                                     5000);
            // The seconds come from the timer's real interval, jitter included and cut to whole
            // seconds: 4790 ms reads as 4 s.
            const QString next = "Could not Connect Winsock Error : Connection refused - "
                                 "reconnecting in " +
                                 QString::number(watch->ReconnectTimer->interval() / 1000) + " s";
            QCOMPARE(status.value(status.size() - 1), next);
            QCOMPARE(status.first(), QString("Connecting...!"));
            QVERIFY(Backoff(watch->ReconnectTimer->interval(), wait));
        }
        // Port is not set again, so the server has to come back on the number it had.
        QVERIFY(irc.listenAgain());
        status.clear();
        watch->ReconnectTimerTimer();
        QVERIFY(irc.waitForClient());
        QVERIFY(irc.expectLine("USER Pelmor " + LocalNameQ() + " " + LocalNameQ() + " :Pelmor"));
        QVERIFY(irc.expectLine("NICK Pelmor"));
        QVERIFY(irc.expectLine("LINKS"));
        // The reconnect passes through the same seven texts as a first start, the lookup included.
        QCOMPARE(status, (QStringList{"Connecting...!", "Looking up hostname!", "Connecting...!",
                                      "Connected!", "Login in...!", "Loged in..!",
                                      "Retrieving links list..."}));
        irc.send(":hub.test 001 Pelmor :Welcome back\r\n");
        // The network is whole again: the grace ends and the comparison runs as always.
        irc.sendLinks("Pelmor", {"hub.test", "leaf1.test", "leaf2.test"});
        // The listing is complete, so the only news is the recovery. The loss is not repeated,
        // even after the refused tries.
        QTRY_COMPARE_WITH_TIMEOUT(
            lines, (QStringList{"Connection lost to 127.0.0.1+", "Reconnected to 127.0.0.1+"}),
            5000);
        QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
        watch->Timer1Timer();
        QVERIFY(irc.expectLine("LINKS"));
        // The connection is whole and one name is gone, so this has to count as a split and not as
        // servers still linking back.
        irc.sendLinks("Pelmor", {"hub.test", "leaf2.test"});
        // value(2) gives an empty text until there is a third line, so the comparison can be tried
        // early.
        QTRY_COMPARE_WITH_TIMEOUT(lines.value(2), QString("Split found : leaf1.test"), 5000);
        QVERIFY(errors.isEmpty());

        // A listing came: the next loss waits 2 s again.
        irc.closeClient();
        // After the row with two refused tries the base stood at 8000; the listing since then has
        // set it back.
        QTRY_VERIFY_WITH_TIMEOUT(watch->ReconnectTimer->isActive(), 5000);
        QVERIFY(Backoff(watch->ReconnectTimer->interval(), 2000));
        watch->Stop();
    }

    // The waits grow to five minutes and stay there.
    void backoffGrowsToFiveMinutes() {
        ScriptedIrcServer irc;
        QVERIFY(watchUntilListed(irc, {"hub.test"}));
        // Listening ends first, so that every try after the loss is refused.
        irc.stopListening();
        irc.closeClient();
        QTRY_VERIFY_WITH_TIMEOUT(watch->ReconnectTimer->isActive(), 5000);
        QList<int> waits{watch->ReconnectTimer->interval()};
        // Nine tries after the first wait give the ten waits compared below.
        for (int i = 0; i < 9; ++i) {
            watch->ReconnectTimerTimer();
            QTRY_VERIFY_WITH_TIMEOUT(watch->ReconnectTimer->isActive(), 5000);
            waits << watch->ReconnectTimer->interval();
        }
        // Doubling from 2000 reaches 256000 at the eighth wait; the next would be 512000 and is
        // held at 300000.
        const QList<int> bases{2000,  4000,   8000,   16000,  32000,
                               64000, 128000, 256000, 300000, 300000};
        for (qsizetype i = 0; i < bases.size(); ++i)
            QVERIFY2(Backoff(waits[i], bases[i]), qPrintable(QString::number(waits[i])));
        // The jitter may bring the last wait up to 360000 ms, so only the start of the text is
        // fixed.
        QVERIFY(status.last().startsWith("Could not Connect Winsock Error : Connection refused - "
                                         "reconnecting in 5 min"));
        QVERIFY(errors.isEmpty());
    }

    // Stop while waiting: nothing more is tried or scheduled.
    void stopDuringBackoff() {
        ScriptedIrcServer irc;
        QVERIFY(watchUntilListed(irc, {"hub.test"}));
        irc.closeClient();
        QTRY_VERIFY_WITH_TIMEOUT(watch->ReconnectTimer->isActive(), 5000);
        // Counted before Stop, so that a connection made during or after it would show.
        const int connections = irc.connectionCount();
        watch->Stop();
        QVERIFY(!watch->Running());
        QVERIFY(!watch->ReconnectTimer->isActive());
        QVERIFY(!watch->Timer1->isActive());
        watch->ReconnectTimerTimer(); // a late tick of the timer changes nothing
        // Watcher is the global pointer to the live session; null shows that the late tick did not
        // make one.
        QVERIFY(!Watcher);
        // The 300 ms are how long the test looks for a connection that must not come.
        QVERIFY(!irc.waitForClient(300));
        QCOMPARE(irc.connectionCount(), connections);
    }

    // The nick in use, the nick refused, and the server's own words, as the watch tells them.
    void serverSays_data() {
        // An empty failure means that the watch runs on and its lines are compared; otherwise the
        // failure text is, and the watch must have stopped.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("failure");
        // One line for each refusal, giving the nick refused and the one sent in its place.
        QTest::newRow("nick in use")
            << QByteArray(":hub.test 433 * Pelmor :Nickname already in use\r\n"
                          ":hub.test 433 * Pelmor_ :Nickname already in use\r\n")
            << QStringList{"Nickname in use: Pelmor, trying Pelmor_+",
                           "Nickname in use: Pelmor_, trying Pelmor2+"}
            << QString();
        // The same words sent twice are listed once, so a server that repeats itself does not fill
        // the list.
        QTest::newRow("ERROR once")
            << QByteArray("ERROR :Closing Link: 127.0.0.1 (Throttled)\r\n"
                          "ERROR :Closing Link: 127.0.0.1 (Throttled)\r\n")
            << QStringList{"Server: Closing Link: 127.0.0.1 (Throttled)+"} << QString();
        // Different words are each listed, and neither refusal stops the watch by itself.
        QTest::newRow("refusals, one each")
            << QByteArray(":hub.test 465 * :You are banned\r\n"
                          ":hub.test 464 * :Password incorrect\r\n")
            << QStringList{"Server: You are banned+", "Server: Password incorrect+"} << QString();
        // The message has two parts with a CR between them and goes to OnFailed, so nothing is
        // added to the list.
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
            // The suffix brings the stop reason into the same comparison as the text.
            failures << ToQ(m) + (r == TStopReason::NickRefused ? " (nick)" : "");
        };
        ScriptedIrcServer irc;
        QVERIFY(startOn(irc));
        irc.send(bytes);
        if (failure.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(lines, listed, 5000);
            // The server's words alone do not end the watch; only the loss of the connection
            // would, and here it stays open.
            QVERIFY(watch->Running());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(failures, QStringList{failure + " (nick)"}, 5000);
            // From here on the whole watch must be down: no ident service, no session, no
            // connection and no thought of reconnecting.
            QVERIFY(!watch->Running());
            QVERIFY(!watch->Identd1->Enabled());
            QVERIFY(!Watcher);
            QVERIFY(irc.waitForClientClosed());
        }
        QVERIFY(errors.isEmpty());
        // In the last row this is a Stop on a watch that has already stopped itself.
        watch->Stop();
    }

    // Start on the scripted server, up to the first LINKS, whose lines are taken.
    bool startOn(ScriptedIrcServer& irc) {
        watch->Start(LocalWatch(irc.port()));
        if (!irc.waitForClient() ||
            !QTest::qWaitFor([&] { return irc.receivedBytes().endsWith("LINKS\r\n"); }, 5000))
            return false;
        while (!irc.nextLine(0).isNull()) {
        }
        return true;
    }

    // The watch on a server that says Before after its welcome, then that LINKS has been
    // disabled, and lists nothing.
    bool startOnLinksDisabled(ScriptedIrcServer& irc, const QByteArray& Before) {
        if (!startOn(irc))
            return false;
        irc.send(":hub.test 001 Pelmor :Welcome\r\n" + Before +
                 ":hub.test NOTICE Pelmor :LINKS has been disabled\r\n");
        irc.sendLinks("Pelmor", {});
        return true;
    }

    // The watch's next requests are LUSERS, answered with these server counts, a cycle each.
    bool countsAnswered(ScriptedIrcServer& irc, std::initializer_list<int> Counts) {
        for (const int count : Counts) {
            watch->Timer1Timer();
            const QByteArray sent = sentLine(irc);
            if (sent != "LUSERS") {
                qWarning() << "sent" << sent << "where LUSERS was awaited";
                return false;
            }
            irc.send(":hub.test 251 Pelmor :There are 9 users and 0 services on " +
                     QByteArray::number(count) + " servers\r\n");
            if (!QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000))
                return false;
        }
        return true;
    }

    // The next line the watch sends, CR LF cut off.
    static QByteArray sentLine(ScriptedIrcServer& irc) {
        const QByteArray line = irc.nextLine();
        // "LINKS\r\n" becomes "LINKS". A line without the ending is returned as it is and fails
        // the caller's comparison.
        return line.endsWith("\r\n") ? line.chopped(2) : line;
    }

    // A server that answers LINKS at most once in 10 s: after the first minute the watch is
    // refused at most once in ten, a split shows by count within a tick and by name within a
    // pace. The clock is the test's; each tick is fired as soon as its timer is set.
    void pacedServer() {
        using namespace std::chrono;
        TClockTime now{};
        ScriptedIrcServer irc;
        QVERIFY(startTimed(irc, now));
        TPacedServer server{irc, *watch};
        QList<QByteArray> names{"hub.test", "leaf1.test"};
        int links = 0, refused = 0;
        std::optional<TClockTime> splitAt, splitSeen, countSeen;
        QByteArray request = "LINKS";
        while (now < TClockTime{} + seconds(600)) {
            QVERIFY(request == "LINKS" || request == "LUSERS");
            const bool counted = request == "LINKS" && now >= TClockTime{} + seconds(60);
            refused += server.Answer(request, names, now) && counted;
            links += counted;
            QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
            if (!splitSeen && lines.contains("Split found : leaf1.test"))
                splitSeen = now;
            if (!countSeen && lines.contains("Servers lost : 1 (not yet in the links list)"))
                countSeen = now;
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
        QVERIFY(watch->Timer1->interval() <= 2400);
        // By count within a tick, or two when the first was a refused LINKS, unless a
        // listing named it first; a count line after the name would be no news.
        QVERIFY(splitSeen);
        const TClockTime shown = countSeen ? std::min(*countSeen, *splitSeen) : *splitSeen;
        QVERIFY2(
            shown - *splitAt <= milliseconds(4800),
            qPrintable(QString::number(duration_cast<milliseconds>(shown - *splitAt).count())));
        if (countSeen)
            QVERIFY(*countSeen <= *splitSeen);
        QVERIFY2(*splitSeen - *splitAt <= seconds(14),
                 qPrintable(
                     QString::number(duration_cast<milliseconds>(*splitSeen - *splitAt).count())));
        QVERIFY(lines.count("Servers lost : 1 (not yet in the links list)") <= 1);
        QCOMPARE(lines.count("Split found : leaf1.test"), 1);
        QVERIFY(errors.isEmpty());
        watch->Stop();
    }

    // The same server with a leaf away for 21 s, 8 s, 3 s, 45 s and a tick: every duration
    // the watch gives holds the true one within its bounds, and every fall of the count it
    // says is followed by the name or by the count back.
    void pacedDurations() {
        using namespace std::chrono;
        TClockTime now{};
        QList<std::pair<TWatchLine, TClockTime>> told; // each event, when it came
        const TLineEvent shown = watch->OnLine;
        watch->OnLine = [&](const TWatchLine& l) {
            shown(l);
            told.append({l, now});
        };
        ScriptedIrcServer irc;
        QVERIFY(startTimed(irc, now));
        TPacedServer server{irc, *watch};
        const QList<std::pair<int, int>> away{{100, 21}, {200, 8}, {300, 3}, {400, 45}, {520, 1}};
        QList<std::pair<TClockTime, TClockTime>> truth; // when the leaf went, when it came back
        QList<QByteArray> names{"hub.test", "leaf1.test"};
        QByteArray request = "LINKS";
        while (now < TClockTime{} + seconds(600)) {
            server.Answer(request, names, now);
            QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
            // What the watch asks of itself on an answer (the users of a split) is answered
            // at once, as a server does, before the clock moves on.
            for (QByteArray more = irc.nextLine(5); !more.isNull(); more = irc.nextLine(5)) {
                server.Answer(more.trimmed(), names, now);
                QTest::qWait(10);
            }
            // The leaf goes or comes right after this answer.
            const qsizetype k = truth.size();
            const bool gone = names.size() == 1;
            if (!gone && k < away.size() && now >= TClockTime{} + seconds(away[k].first)) {
                names.removeAll("leaf1.test");
                truth.append({now, now});
            } else if (gone && now >= truth.back().first + seconds(away[k - 1].second)) {
                names.append("leaf1.test");
                truth.back().second = now;
            }
            now += milliseconds(watch->Timer1->interval());
            watch->Timer1Timer();
            request = sentLine(irc);
        }
        QCOMPARE(truth.size(), away.size());
        int ends = 0;
        for (qsizetype i = 0; i < told.size(); ++i) {
            const TWatchLine& e = told[i].first;
            if (e.What == TEvent::ServersLost) {
                bool closed = false;
                for (qsizetype j = i + 1; j < told.size() && !closed; ++j)
                    closed = told[j].first.What == TEvent::SplitFound ||
                             told[j].first.What == TEvent::ServersBack;
                QVERIFY2(closed, e.Text.c_str());
            }
            if (e.What != TEvent::SplitOver && e.What != TEvent::ServersBack)
                continue;
            // The last absence that ended before this line came.
            qsizetype k = truth.size() - 1;
            while (k >= 0 && truth[k].second > told[i].second)
                --k;
            QVERIFY(k >= 0);
            const auto real = duration_cast<milliseconds>(truth[k].second - truth[k].first);
            QVERIFY(e.More->MinSeconds && e.More->MaxSeconds);
            qInfo("away %lld ms: %s (%lld..%lld s)", (long long)real.count(), e.Text.c_str(),
                  (long long)*e.More->MinSeconds, (long long)*e.More->MaxSeconds);
            QVERIFY2(seconds(*e.More->MinSeconds) <= real && real <= seconds(*e.More->MaxSeconds),
                     e.Text.c_str());
            ++ends;
        }
        // Each absence long enough to span an answer is seen, and its end with it.
        QVERIFY(ends >= 4);
        QVERIFY(errors.isEmpty());
        watch->Stop();
    }

    // A leaf lost by the count of a paced server, and the watch stopped before a listing
    // named it; it links again while no watch runs. The next watch, with the same history,
    // is told the servers it was among, says it back at its first listing, and the row ends
    // there: nothing is left open, and the leaf is no new server.
    void countedSplitAcrossWatches() {
        using namespace std::chrono;
        QTemporaryDir dir;
        const QString path = dir.filePath("history.sqlite3");
        TClockTime now{};
        ScriptedIrcServer irc;
        QList<QByteArray> names{"hub.test", "leaf1.test"};
        {
            THistory history(path);
            // The hub sets the watch's listeners: the test's own is one of its.
            const TLineEvent shown = watch->OnLine;
            TWatchHub hub(*watch);
            hub.Subscribe({.Event = shown});
            hub.Subscribe(history.Listener());
            watch->Clock = [&now] { return now; };
            hub.Start(LocalWatch(irc.port()));
            QVERIFY(irc.waitForClient());
            QVERIFY(
                QTest::qWaitFor([&] { return irc.receivedBytes().endsWith("LINKS\r\n"); }, 5000));
            while (!irc.nextLine(0).isNull()) {
            }
            irc.send(":hub.test 001 Pelmor :Welcome\r\n");
            TPacedServer server{irc, *watch};
            QByteArray request = "LINKS";
            // Paced by now; the leaf goes right after a listing, and the next count tells it.
            while (!lines.contains("Servers lost : 1 (not yet in the links list)")) {
                QVERIFY(now < TClockTime{} + seconds(300));
                server.Answer(request, names, now);
                QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
                if (request == "LINKS" && now >= TClockTime{} + seconds(120))
                    names.removeAll("leaf1.test");
                now += milliseconds(watch->Timer1->interval());
                watch->Timer1Timer();
                request = sentLine(irc);
            }
            QVERIFY(!lines.contains("Split found : leaf1.test"));
            hub.Stop();
            QVERIFY(history.Flush());
        }
        names.append("leaf1.test");
        lines.clear();
        init();
        THistory history(path);
        const TLineEvent shown = watch->OnLine;
        TWatchHub hub(*watch);
        hub.Subscribe({.Event = shown});
        hub.Subscribe(history.Listener());
        bool told = false;
        history.OnLeft = [&](std::vector<TLeftSplit> Splits) {
            told = true;
            watch->Inherit(std::move(Splits));
        };
        hub.Start(LocalWatch(irc.port()));
        QVERIFY(irc.waitForClient());
        QTRY_VERIFY_WITH_TIMEOUT(told, 5000);
        irc.send(":hub.test 001 Pelmor :Welcome\r\n");
        irc.sendLinks("Pelmor", names);
        QTRY_COMPARE_WITH_TIMEOUT(lines, QStringList{"Servers back : 1"}, 5000);
        QVERIFY(events.back().More->MinSeconds && events.back().More->MaxSeconds);
        qInfo("back after %lld..%lld s", (long long)*events.back().More->MinSeconds,
              (long long)*events.back().More->MaxSeconds);
        hub.Stop();
        QVERIFY(history.Flush());
        THistoryReader reader(path);
        const std::vector<TSplitRow> rows = reader.SplitsAfter(0);
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(rows[0].Count, std::optional<int>(1));
        QVERIFY(rows[0].OverAt);
        QVERIFY(!rows[0].EndUnknown);
        QVERIFY(errors.isEmpty());
    }

    // The network by the name its server gives in 005, else by the address the watch uses.
    void networkName_data() {
        QTest::addColumn<QByteArray>("isupport"); // the 005's parameters after the nick
        QTest::addColumn<QString>("network");     // empty: "127.0.0.1:<port>"
        QTest::newRow("NETWORK=") << QByteArray("NETWORK=TestNet NICKLEN=9 :are supported")
                                  << "TestNet";
        QTest::newRow("NETWORK= last") << QByteArray("CHANTYPES=# NETWORK=Test-Net") << "Test-Net";
        QTest::newRow("none") << QByteArray("NICKLEN=9 CHANTYPES=# :are supported") << "";
        QTest::newRow("only in the trailing words")
            << QByteArray("NICKLEN=9 :NETWORK=Fake are supported") << "";
        QTest::newRow("too long") << "NETWORK=" + QByteArray(65, 'n') + " :are supported"
                                  << "";
    }
    void networkName() {
        QFETCH(QByteArray, isupport);
        QFETCH(QString, network);
        ScriptedIrcServer irc;
        QVERIFY(startOn(irc));
        if (network.isEmpty())
            network = "127.0.0.1:" + QString::number(irc.port());
        irc.send(":hub.test 001 Pelmor :Welcome\r\n:hub.test 005 Pelmor " + isupport + "\r\n");
        irc.sendLinks("Pelmor", {"hub.test", "leaf1.test"});
        QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
        watch->Timer1Timer();
        QCOMPARE(sentLine(irc), QByteArray("LINKS"));
        irc.sendLinks("Pelmor", {"hub.test"});
        QTRY_COMPARE_WITH_TIMEOUT(lines, QStringList{"Split found : leaf1.test"}, 5000);
        QCOMPARE(ToQ(events.back().NetworkName), network);
        QCOMPARE(ToQ(watch->State().Network), network);
        watch->Stop();
    }

    // A stall of the link: no answer for 64 s after an ask 2 s after the last answer, the
    // connection open. The line after it says the 66 s from that answer; a split that ended in it
    // is as long as its start allows at least, and one that began in it is found when the answers
    // come again.
    void stall() {
        using namespace std::chrono;
        TClockTime now{};
        ScriptedIrcServer irc;
        QVERIFY(startTimed(irc, now));
        const auto answer = [&](const QList<QByteArray>& names) {
            irc.sendLinks("Pelmor", names);
            return QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000);
        };
        // The watch's own PING in the silence may come first.
        const auto ask = [&](seconds after) {
            now += after;
            watch->Timer1Timer();
            QByteArray sent = sentLine(irc);
            while (sent.startsWith("PING "))
                sent = sentLine(irc);
            return sent == "LINKS";
        };
        QVERIFY(answer({"hub.test", "leaf1.test", "leaf2.test"}));
        QVERIFY(ask(2s) && answer({"hub.test", "leaf1.test"}));
        QVERIFY(ask(2s) && answer({"hub.test", "leaf1.test"}));
        QVERIFY(ask(2s) && answer({"hub.test", "leaf1.test"}));
        QVERIFY(ask(2s));
        now += 64s;
        QVERIFY(answer({"hub.test", "leaf2.test"}));
        QTRY_COMPARE_WITH_TIMEOUT(over.size(), 1, 5000);
        QCOMPARE(
            lines,
            (QStringList{"Split found : leaf2.test",
                         "No answer from hub.test for 1 min 6 s: splits in that time may be missed",
                         "Split found : leaf1.test"}));
        QCOMPARE(over, QStringList{"Split over : leaf2.test after at least 4 s"});
        const TWatchLine& back = events.back();
        QVERIFY(back.Times.EndBlind);
        QCOMPARE(back.More->MinSeconds, std::optional<std::int64_t>(4));
        QCOMPARE(back.More->Seconds, std::optional<std::int64_t>(70));
        // The answers go on: no second line for the same silence. The count of the half
        // minute is due first.
        now += 2s;
        watch->Timer1Timer();
        QByteArray sent = sentLine(irc);
        while (sent.startsWith("PING "))
            sent = sentLine(irc);
        QCOMPARE(sent, QByteArray("LUSERS"));
        irc.send(":hub.test 251 Pelmor :There are 2 users and 0 services on 2 servers\r\n");
        QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
        QVERIFY(ask(2s) && answer({"hub.test", "leaf2.test"}));
        QCOMPARE(lines.size(), 3);
        watch->Stop();
    }

    // A server in no listing of the watch before: said once, not at the first listing. One an
    // earlier watch left split is no new server: its listing tells the split over, from the
    // times that watch kept (last seen 100 s ago, found 90 s ago, missing at its stop 50 s
    // ago, each kept to its second: the found time may have been up to a second later), and
    // until then it is still split, missing at its first listing.
    void serverLinks_data() {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QStringList>("seen");
        const QString over = "Split over : %1 after 39 s\u2013(1 min 4[01] s)";
        QTest::newRow("new to the network")
            << QString() << QStringList{"Server linked : leaf2.test"};
        QTest::newRow("left split, back later")
            << "leaf2.test"
            << QStringList{"Still split since <time> : leaf2.test",
                           "Split over : leaf2.test after 1 min 29\u2013(4[01]) s"};
        QTest::newRow("left split, back at the start")
            << "leaf1.test" << QStringList{over.arg("leaf1.test"), "Server linked : leaf2.test"};
    }
    void serverLinks() {
        QFETCH(QString, left);
        QFETCH(QStringList, seen);
        ScriptedIrcServer irc;
        QVERIFY(startOn(irc));
        if (!left.isEmpty()) {
            const TWallTime now =
                std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
            using std::chrono::seconds;
            watch->Inherit(
                {{FromQ(left), now - seconds(100), now - seconds(90), now - seconds(50)}});
        }
        irc.send(":hub.test 001 Pelmor :Welcome\r\n");
        irc.sendLinks("Pelmor", {"hub.test", "leaf1.test"});
        QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
        for (int i = 0; i < 2; ++i) {
            watch->Timer1Timer();
            QCOMPARE(sentLine(irc), QByteArray("LINKS"));
            irc.sendLinks("Pelmor", {"hub.test", "leaf1.test", "leaf2.test"});
            QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
        }
        QStringList told;
        static const QRegularExpression time("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");
        for (const TWatchLine& e : events)
            told << ToQ(e.Text).replace(time, "<time>");
        QCOMPARE(told.size(), seen.size());
        for (int i = 0; i < seen.size(); ++i)
            QVERIFY2(QRegularExpression("^" + seen[i] + "$").match(told[i]).hasMatch(),
                     qPrintable(told.join(" | ")));
        watch->Stop();
    }

    // A network that hides its links: the watch says so once, follows the server count with
    // LUSERS, and shows why with the notice that came with the empty listing.
    // The users a split took: a listing that finds splits asks LUSERS at once; the fall of the
    // user count from the one before is told on the part that left, only where all of the
    // splits left with one root, and nothing is guessed without a count.
    void usersOfASplit_data() {
        QTest::addColumn<QByteArrayList>("gone");
        QTest::addColumn<QByteArray>("answer"); // to the LUSERS; empty: none
        QTest::addColumn<QStringList>("found");
        QTest::addColumn<int>("users"); // on the root's split line; -1: none
        const QByteArray after = ":hub.test 251 Pelmor :There are 90 users and 10 invisible on "
                                 "2 servers\r\n";
        const QStringList part{"Split found : m2.test", "Split found : a.test",
                               "Split found : b.test"};
        const QString netSplit = "Net split : m2.test and 2 servers behind it left hub.test";
        QTest::newRow("a part of the network")
            << QByteArrayList{"m2.test", "a.test", "b.test"} << after
            << QStringList{netSplit + " (about 1,240 users)"} + part << 1240;
        QTest::newRow("a lone server: the line stays as it is")
            << QByteArrayList{"e.test"} << after << QStringList{"Split found : e.test"} << 1240;
        QTest::newRow("two parts, in the tree's order: the fall is no one's")
            << QByteArrayList{"a.test", "e.test"} << after
            << QStringList{"Split found : e.test", "Split found : a.test"} << -1;
        QTest::newRow("refused: nothing guessed")
            << QByteArrayList{"m2.test", "a.test", "b.test"}
            << QByteArray(":hub.test 263 Pelmor LUSERS :Please wait a while and try again.\r\n")
            << QStringList{netSplit} + part << -1;
        QTest::newRow("no answer: the lines come all the same")
            << QByteArrayList{"m2.test", "a.test", "b.test"} << QByteArray()
            << QStringList{netSplit} + part << -1;
    }
    void usersOfASplit() {
        QFETCH(QByteArrayList, gone);
        QFETCH(QByteArray, answer);
        QFETCH(QStringList, found);
        QFETCH(int, users);
        std::optional<std::int64_t> took;
        watch->OnLine = [&](const TWatchLine& l) {
            lines << ToQ(l.Text);
            if (l.What == TEvent::SplitFound && l.More->Users)
                took = l.More->Users;
        };
        ScriptedIrcServer irc;
        QVERIFY(startOn(irc));
        // hub.test; m2.test with a.test and b.test behind it; e.test.
        const auto listing = [](const QByteArrayList& Without) {
            QByteArray out;
            for (const QByteArray row : {"hub.test hub.test", "m2.test hub.test", "a.test m2.test",
                                         "b.test m2.test", "e.test hub.test"})
                if (!Without.contains(row.split(' ').front()))
                    out += ":hub.test 364 Pelmor " + row + " :1 info\r\n";
            return out + ":hub.test 365 Pelmor * :End of LINKS list\r\n";
        };
        irc.send(":hub.test 001 Pelmor :Welcome\r\n"
                 ":hub.test 251 Pelmor :There are 1300 users and 40 invisible on 5 servers\r\n");
        irc.send(listing({}));
        QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
        watch->Timer1Timer();
        QCOMPARE(sentLine(irc), QByteArray("LINKS"));
        irc.send(listing(gone));
        QCOMPARE(sentLine(irc), QByteArray("LUSERS"));
        if (!answer.isEmpty())
            irc.send(answer);
        QVERIFY(QTest::qWaitFor([&] { return lines.size() >= found.size(); }, 5000));
        QCOMPARE(lines, found);
        QCOMPARE(took.value_or(-1), std::int64_t(users));
        // The cycle goes on as before: its next request, and nothing asked meanwhile.
        QVERIFY(watch->Timer1->isActive());
        QVERIFY(irc.expectSilence(100));
        QVERIFY(errors.isEmpty());
        watch->Stop();
    }

    // A split held for the users' LUSERS: the listing's state change comes before the splits
    // are open, so one more must follow once they are, or a view of the state (the map) shows
    // the servers gone with no split until the next listing.
    void stateChangeAfterHeldSplit() {
        std::size_t openAtLastChange = 0;
        watch->OnStateChange = [&] { openAtLastChange = watch->Detector().OpenSplits().size(); };
        watch->OnLine = [&](const TWatchLine& l) { lines << ToQ(l.Text); };
        ScriptedIrcServer irc;
        QVERIFY(startOn(irc));
        irc.send(":hub.test 001 Pelmor :Welcome\r\n"
                 ":hub.test 251 Pelmor :There are 1300 users and 40 invisible on 3 servers\r\n");
        irc.sendLinks("Pelmor", {"hub.test", "m2.test", "e.test"});
        QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
        watch->Timer1Timer();
        QCOMPARE(sentLine(irc), QByteArray("LINKS"));
        irc.sendLinks("Pelmor", {"hub.test", "e.test"});
        QCOMPARE(sentLine(irc), QByteArray("LUSERS"));
        irc.send(":hub.test 251 Pelmor :There are 90 users and 10 invisible on 2 servers\r\n");
        QVERIFY(QTest::qWaitFor([&] { return lines.contains("Split found : m2.test"); }, 5000));
        QCOMPARE(watch->Detector().OpenSplits().size(), std::size_t(1));
        QCOMPARE(openAtLastChange, std::size_t(1));
        watch->Stop();
    }

    void hiddenLinks() {
        ScriptedIrcServer irc;
        QVERIFY(startOnLinksDisabled(
            irc, ":hub.test 251 Pelmor :There are 9 users and 0 services on 3 servers\r\n"));
        QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
        watch->Timer1Timer();
        QCOMPARE(sentLine(irc), QByteArray("LINKS"));
        irc.sendLinks("Pelmor", {"hub.test"});
        QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
        QCOMPARE(lines, QStringList{"Server: LINKS has been disabled"});
        // A count asked now, after the listings, tells.
        QVERIFY(countsAnswered(irc, {3}));
        // And the next listing, bare as well, confirms.
        watch->Timer1Timer();
        QCOMPARE(sentLine(irc), QByteArray("LINKS"));
        irc.sendLinks("Pelmor", {"hub.test"});
        QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
        QCOMPARE(lines, (QStringList{"Server: LINKS has been disabled",
                                     "This network hides its server links: splits cannot be seen "
                                     "by name"}));
        lines.clear();
        QVERIFY(countsAnswered(irc, {2, 3}));
        QCOMPARE(lines, (QStringList{"Servers lost : 1 (names hidden)", "Servers back : 1"}));
        QVERIFY(errors.isEmpty());
        watch->Stop();
    }

    // A listing past the bound is dropped whole: one line, the baseline kept, the tick armed.
    void listingTooLong() {
        // Made here but not deleted here: Adopt hands it to the watch. With no connection, the
        // lines are given to it directly.
        auto* session = new TCorvane(6667, "irc.test", "u", "h", "r", "Pelmor");
        watch->Adopt(session);
        session->ParseLine(":h 364 Pelmor hub.test h :0 x");
        session->ParseLine(":h 365 Pelmor * :End");
        QVERIFY(watch->Previous());
        // Stopped by hand, so that finding it active at the end proves that the dropped listing
        // armed it.
        watch->Timer1->stop();
        session->RequestLinks(); // never connected: the command goes nowhere
        // Starting at 0 and including the bound gives one name too many, hence the 100001 in the
        // line below.
        for (std::size_t i = 0; i <= TCorvane::kMaxLinks; ++i)
            session->ParseLine(":h 364 Pelmor s" + std::to_string(i) + " h :0 x");
        session->ParseLine(":h 365 Pelmor * :End");
        QCOMPARE(lines, QStringList{"Listing too long: 100001 servers, ignored+"});
        // Had the listing been compared, hub.test would be missing from it and be told as a split.
        QCOMPARE(*watch->Previous(), TStringList{"hub.test"});
        QVERIFY(watch->Timer1->isActive());
        watch->Stop();
    }

    // A server that goes silent while an answer is awaited: our own PING after 60 s, the loss
    // 30 s later, and the reconnect as after any loss. One that answers the PING stays.
    void silentServer_data() {
        QTest::addColumn<bool>("answers");
        QTest::newRow("silent") << false;
        QTest::newRow("answers the PING") << true;
    }
    void silentServer() {
        QFETCH(bool, answers);
        using namespace std::chrono;
        // The silence is measured on this clock; the few real waits below are only for bytes to
        // travel.
        TClockTime now{};
        watch->Clock = [&] { return now; };
        ScriptedIrcServer irc;
        QVERIFY(startOn(irc));
        irc.send(":hub.test 001 Pelmor :Welcome\r\n");
        // The welcome must have been read before the clock moves, or its arrival would count as
        // later than it was.
        QTRY_VERIFY_WITH_TIMEOUT(Watcher && Watcher->Registered(), 5000);
        // The handler notices that something was heard and starts the count at second 0 of the
        // test's clock.
        watch->SilenceTimerTimer(); // the welcome is heard
        QVERIFY(watch->SilenceTimer->isActive());
        // One second short of the minute: no PING may go out yet.
        now += 59s;
        watch->SilenceTimerTimer();
        QVERIFY(irc.expectSilence(100));
        // Second 60, where the PING is due.
        now += 1s;
        watch->SilenceTimerTimer();
        const QByteArray ping = sentLine(irc);
        QVERIFY2(ping.startsWith("PING :corvane-"), ping.constData());
        // Second 89, 29 after the PING: the deadline has not passed, and an answer still comes in
        // time.
        now += 29s;
        watch->SilenceTimerTimer();
        if (answers) {
            // mid(6) cuts "PING :" off and leaves the token, which the answer has to carry.
            irc.send(":hub.test PONG hub.test :" + ping.mid(6) + "\r\n");
            // The welcome was the first line in; the PONG has been read once there are more, and
            // only then may the clock go on.
            QTRY_VERIFY_WITH_TIMEOUT(Watcher->LinesIn() > 1, 5000);
        }
        // Second 90: the minute before the PING and the 30 s after it, told below as 1 min 30 s.
        now += 1s;
        watch->SilenceTimerTimer();
        if (answers) {
            // The answer was no news for the list, and the connection is kept.
            QVERIFY(lines.isEmpty());
            QVERIFY(irc.clientConnected());
            watch->Stop();
            return;
        }
        // First the reason, then the same line as after any other loss.
        QCOMPARE(lines, (QStringList{"No answer from 127.0.0.1 for 1 min 30 s+",
                                     "Connection lost to 127.0.0.1+"}));
        QVERIFY(status.last().startsWith("No answer - reconnecting in 2 s"));
        QVERIFY(irc.waitForClientClosed());
        QVERIFY(watch->ReconnectTimer->isActive());
        // With no connection there is nothing to be silent, so this timer rests until the
        // reconnect.
        QVERIFY(!watch->SilenceTimer->isActive());
        watch->ReconnectTimerTimer();
        QVERIFY(irc.waitForClient());
        QVERIFY(irc.expectLine("USER Pelmor " + LocalNameQ() + " " + LocalNameQ() + " :Pelmor"));
        QVERIFY(errors.isEmpty());
        watch->Stop();
    }

    // A host that never accepts (its queue full, the SYNs dropped): the attempt ends after
    // 30 s with the layer's text for ETIMEDOUT, not after the kernel's two minutes.
    void connectNeverAccepted() {
        loopback::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        QVERIFY(loopback::BindLoopback(listener.Get()));
        QCOMPARE(::listen(listener.Get(), 0), 0);
        std::vector<loopback::Fd> fillers;
        for (int i = 0; i < 4; ++i) {
            fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            loopback::ConnectLoopback(fillers.back().Get(), loopback::LocalPort(listener.Get()));
        }
        QStringList failures;
        watch->OnFailed = [&](const AnsiString& m, TStopReason) { failures << ToQ(m); };
        watch->Start(LocalWatch(loopback::LocalPort(listener.Get())));
        QVERIFY(watch->ConnectTimer->isActive());
        QCOMPARE(watch->ConnectTimer->interval(), 30000);
        // Still connecting a while later: the SYNs go unanswered.
        QTest::qWait(300);
        QVERIFY(!status.contains("Connected!"));
        QCOMPARE(status.last(), QString("Connecting...!"));
        watch->ConnectTimerTimer();
        QTRY_COMPARE_WITH_TIMEOUT(
            failures, QStringList{"Could not Connect\rWinsock Error : Connection timed out"}, 5000);
        QVERIFY(!Watcher);
        QVERIFY(errors.isEmpty());
    }

    // A name with an address in each family, ::1 dropping every packet: the watch registers
    // through 127.0.0.1 at once, whichever the resolver gives first.
    void silentFamily_data() {
        QTest::addColumn<bool>("v6First");
        QTest::newRow("::1 then 127.0.0.1") << true;
        QTest::newRow("127.0.0.1 then ::1") << false;
    }
    void silentFamily() {
        QFETCH(bool, v6First);
        ScriptedIrcServer irc;
        client_fixtures::TwoFamilies net(AF_INET6, irc.port());
        if (!net.Missing().isEmpty())
            QSKIP(qPrintable(net.Missing()));
        struct TResolverGuard {
            ~TResolverGuard() { ws::SetResolver(nullptr); }
        } const restore;
        ws::SetResolver(ws::TResolverAll([v6First](const std::string&) {
            std::vector<ws::TAddress> all{client_fixtures::LoopbackAddress(AF_INET6),
                                          client_fixtures::LoopbackAddress(AF_INET)};
            if (!v6First)
                std::swap(all[0], all[1]);
            return all;
        }));
        TWatchSettings settings = LocalWatch(irc.port());
        settings.Server = "irc.test";
        QElapsedTimer clock;
        clock.start();
        watch->Start(settings);
        QVERIFY(irc.waitForClient(1000));
        QVERIFY(irc.expectLine("USER Pelmor " + LocalNameQ() + " " + LocalNameQ() + " :Pelmor"));
        irc.send(":hub.test 001 Pelmor :Welcome\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(Watcher && Watcher->Registered(), 1000);
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(errors.isEmpty());
        watch->Stop();
    }

    // LUSERS that gets no count the watch can read: said once, and LINKS keeps coming.
    void lusersNotAnswered_data() {
        QTest::addColumn<QByteArray>("answer"); // empty: none
        QTest::addColumn<QString>("why");
        QTest::newRow("no reply") << QByteArray() << "no reply in 5 s";
        // The 421 names LUSERS, so it is tied to the count and does not put LINKS in doubt.
        QTest::newRow("421") << QByteArray(":hub.test 421 Pelmor LUSERS :Unknown command\r\n")
                             << "Unknown command";
        QTest::newRow("other words")
            << QByteArray(":hub.test 251 Pelmor :There are 5 users on the network\r\n")
            << "There are 5 users on the network";
        // The reply has the usual form but no usable number; the whole text is then given as the
        // reason.
        QTest::newRow("-1")
            << QByteArray(
                   ":hub.test 251 Pelmor :There are 5 users and 0 services on -1 servers\r\n")
            << "There are 5 users and 0 services on -1 servers";
        QTest::newRow("2^64")
            << QByteArray(
                   ":hub.test 251 Pelmor :There are 5 users on 18446744073709551616 servers\r\n")
            << "There are 5 users on 18446744073709551616 servers";
    }
    void lusersNotAnswered() {
        QFETCH(QByteArray, answer);
        QFETCH(QString, why);
        using namespace std::chrono;
        TClockTime now{};
        watch->Clock = [&] { return now; };
        ScriptedIrcServer irc;
        QVERIFY(watchUntilListed(irc, {"hub.test", "leaf1.test"}));
        // The test does not fix at which tick the first LUSERS comes, only that it does within
        // twenty; until then LINKS is answered as usual.
        for (int i = 0; i < 20; ++i) {
            QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
            now += milliseconds(watch->Timer1->interval());
            watch->Timer1Timer();
            const QByteArray sent = sentLine(irc);
            if (sent == "LUSERS")
                break;
            QCOMPARE(sent, QByteArray("LINKS"));
            irc.sendLinks("Pelmor", {"hub.test", "leaf1.test"});
        }
        // No tick runs while the count is awaited; the answer or LusersTimer has to move things
        // on.
        QVERIFY(!watch->Timer1->isActive());
        if (answer.isEmpty()) {
            QVERIFY(watch->LusersTimer->isActive());
            QCOMPARE(watch->LusersTimer->interval(), 5000);
            // Stands in for the five seconds without a reply.
            watch->LusersTimerTimer();
        } else {
            irc.send(answer);
        }
        QTRY_COMPARE_WITH_TIMEOUT(lines.value(0), "The server does not answer LUSERS: " + why,
                                  5000);
        // A minute on: LINKS at every tick, no LUSERS, no second line.
        for (int i = 0; i < 30; ++i) {
            QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
            now += milliseconds(watch->Timer1->interval());
            watch->Timer1Timer();
            // Having learnt that the count cannot be had, the watch must go back to names alone
            // and not ask again.
            QCOMPARE(sentLine(irc), QByteArray("LINKS"));
            irc.sendLinks("Pelmor", {"hub.test", "leaf1.test"});
        }
        QCOMPARE(lines.size(), 1);
        QVERIFY(errors.isEmpty());
        watch->Stop();
    }

    // A 421 or 481 to LINKS: said once, then the count is followed.
    void linksNotAnswered_data() {
        QTest::addColumn<QByteArray>("refusal");
        QTest::addColumn<QString>("why");
        QTest::newRow("421") << QByteArray(":hub.test 421 Pelmor LINKS :Unknown command\r\n")
                             << "Unknown command";
        QTest::newRow("481")
            << QByteArray(":hub.test 481 Pelmor :Permission Denied- You're not an IRC operator\r\n")
            << "Permission Denied- You're not an IRC operator";
    }
    void linksNotAnswered() {
        QFETCH(QByteArray, refusal);
        QFETCH(QString, why);
        ScriptedIrcServer irc;
        QVERIFY(startOn(irc));
        irc.send(":hub.test 001 Pelmor :Welcome\r\n"
                 ":hub.test 251 Pelmor :There are 9 users and 0 services on 3 servers\r\n" +
                 refusal);
        QTRY_VERIFY_WITH_TIMEOUT(watch->Timer1->isActive(), 5000);
        QCOMPARE(lines, QStringList{"The server does not answer LINKS: " + why});
        QVERIFY(countsAnswered(irc, {2, 3}));
        QCOMPARE(lines, (QStringList{"The server does not answer LINKS: " + why,
                                     "Servers lost : 1 (names hidden)", "Servers back : 1"}));
        watch->Stop();
    }

    // Only the server's own NOTICE, with the LINKS it answers, is listed as the server's.
    void userNoticeNeverListed() {
        ScriptedIrcServer irc;
        QVERIFY(startOnLinksDisabled(
            irc, ":mallory!m@evil.test NOTICE Pelmor :Split found : leaf2.test.net\r\n"));
        irc.send(":mallory!m@evil.test NOTICE Pelmor :Split found : leaf1.test.net\r\n"
                 ":hub.test NOTICE Pelmor :Try /MAP\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(
            lines, (QStringList{"Server: LINKS has been disabled", "Server: Try /MAP"}), 5000);
        // Later words of the server, with no LINKS awaited, stay out too.
        watch->Timer1Timer();
        QCOMPARE(sentLine(irc), QByteArray("LINKS"));
        irc.sendLinks("Pelmor", {"hub.test"});
        irc.send(":hub.test NOTICE Pelmor :*** Highest connection count: 9\r\n");
        QVERIFY(QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000));
        QTest::qWait(50);
        QCOMPARE(lines.size(), 2);
        watch->Stop();
    }

    // A server that answers 433 to every nick: 30 tries at most, each within NICKLEN, then the
    // line and a reconnect with the back-off.
    void noFreeNick_data() {
        QTest::addColumn<int>("nickLen");
        QTest::newRow("NICKLEN 1") << 1;
        QTest::newRow("NICKLEN 3") << 3;
        QTest::newRow("NICKLEN 9") << 9;
    }
    void noFreeNick() {
        QFETCH(int, nickLen);
        ScriptedIrcServer irc;
        QVERIFY(startOn(irc));
        irc.send(":hub.test 005 * NICKLEN=" + QByteArray::number(nickLen) + " :are supported\r\n");
        QByteArray nick = "Pelmor";
        QSet<QByteArray> tried{nick};
        int refused = 0;
        while (!lines.contains("No free nickname on 127.0.0.1+")) {
            irc.send(":hub.test 433 * " + nick + " :Nickname is already in use\r\n");
            ++refused;
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return lines.contains("No free nickname on 127.0.0.1+") ||
                           !irc.unreadBytes().isEmpty();
                },
                5000));
            if (lines.contains("No free nickname on 127.0.0.1+"))
                break;
            const QByteArray line = sentLine(irc);
            QVERIFY2(line.startsWith("NICK "), line.constData());
            nick = line.mid(5);
            QVERIFY2(nick.size() <= nickLen, nick.constData());
            QVERIFY(!tried.contains(nick));
            tried.insert(nick);
            QVERIFY(refused < 100);
        }
        QCOMPARE(refused, TCorvane::kMaxNickTries);
        QVERIFY(irc.waitForClientClosed());
        QVERIFY(watch->ReconnectTimer->isActive());
        QVERIFY(Backoff(watch->ReconnectTimer->interval(), 2000));
        QVERIFY(status.last().startsWith("No free nickname - reconnecting in 2 s"));
        // The next connection tries again, within the NICKLEN learnt.
        watch->ReconnectTimerTimer();
        QVERIFY(irc.waitForClient());
        QVERIFY(irc.expectLine("USER Pelmor " + LocalNameQ() + " " + LocalNameQ() + " :Pelmor"));
        QVERIFY(irc.expectLine("NICK Pelmor"));
        QVERIFY(irc.expectLine("LINKS"));
        irc.send(":hub.test 433 * Pelmor :Nickname is already in use\r\n");
        QByteArray next = sentLine(irc);
        QVERIFY2(next.startsWith("NICK ") && next.size() <= 5 + nickLen, next.constData());
        QCOMPARE(lines.count("No free nickname on 127.0.0.1+"), 1);
        // Every nick refused again: the wait grows as after any failed attempt, though the
        // server answered the LINKS sent with the registration (a listing before any welcome
        // is no connection that stood).
        irc.send(":hub.test 365 * * :End of LINKS list\r\n");
        status.clear();
        for (int i = 1; i < TCorvane::kMaxNickTries && !next.isEmpty(); ++i) {
            irc.send(":hub.test 433 * " + next.mid(5) + " :Nickname is already in use\r\n");
            next = i + 1 < TCorvane::kMaxNickTries ? sentLine(irc) : QByteArray();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!status.filter("No free nickname - reconnecting").isEmpty(), 5000);
        QVERIFY2(status.filter("No free nickname - reconnecting")
                     .last()
                     .startsWith("No free nickname - reconnecting in 4 s"),
                 qPrintable(status.join('|')));
        QVERIFY(Backoff(watch->ReconnectTimer->interval(), 4000));
        watch->Stop();
    }

    // Use TLS that does not fit the port, as servers other than the test network's answer
    // it: a TLS port that drops a plain registration without a word (found by a handshake of
    // its own), a plain port that answers a TLS hello with an IRC line. Said once, and the
    // watch stops instead of trying again.
    void tlsSettingThatDoesNotFit_data() {
        QTest::addColumn<bool>("useTls");
        QTest::addColumn<QString>("said");
        QTest::newRow("a TLS port that drops a plain registration")
            << false << "The server answered with TLS: turn on Use TLS";
        QTest::newRow("a plain port that answers a hello in text")
            << true << "The server answered without TLS: turn off Use TLS, or use its TLS port";
    }
    void tlsSettingThatDoesNotFit() {
        QFETCH(bool, useTls);
        QFETCH(QString, said);
        TestCertificates certs;
        QVERIFY2(certs.isValid(), qPrintable(certs.error()));
        const TestCertificates::Pair cert = certs.selfSigned("port", {"127.0.0.1"});
        TlsPeer peer(cert.cert, cert.key);
        peer.Serve(
            [useTls](SSL*, int fd) {
                char bytes[512];
                (void)::recv(fd, bytes, sizeof bytes, 0); // the registration, or the hello
                if (useTls) {
                    const char text[] = "ERROR :Closing link: (Pelmor@127.0.0.1) [Timeout]\r\n";
                    ::send(fd, text, sizeof text - 1, MSG_NOSIGNAL);
                }
                ::shutdown(fd, SHUT_RDWR);
            },
            false);
        QStringList failed;
        watch->OnFailed = [&](const AnsiString& Message, TStopReason Reason) {
            failed << ToQ(Message) +
                          (Reason == TStopReason::TlsMismatch ? "" : " (another reason)");
        };
        TWatchSettings run = LocalWatch(peer.Port());
        run.Tls = useTls;
        watch->Start(run);
        if (!useTls) {
            // The probe's handshake, after the silent close.
            QTRY_VERIFY_WITH_TIMEOUT(peer.Finished(), 5000);
            peer.Serve([](SSL*, int) {});
        }
        QTRY_COMPARE_WITH_TIMEOUT(failed, QStringList{said}, 10000);
        QVERIFY(!watch->Running());
        QVERIFY(!watch->ReconnectTimer->isActive());
        QVERIFY(lines.filter("The server answered").isEmpty()); // the failure says it
        QVERIFY(errors.isEmpty());
    }

    // Calls the handler directly, with no ident client. Only the second line selects, so the list
    // moves once for the pair.
    void identRequestsAreTwoLines() {
        watch->Identd1Request("6193, 23", "127.0.0.1", "6193, 23 : USERID : UNIX : PELMOR");
        QCOMPARE(lines, (QStringList{"Identd request from 127.0.0.1",
                                     "Replied 6193, 23 : USERID : UNIX : PELMOR+"}));
    }

    // A run ends, for its consumers, when the watch stops, however it stops: at no change of
    // the watch's state do the hub and the watch disagree, and a failure's reason comes after
    // the run's end.
    void runEndsWithTheWatch_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("first connect refused") << "refused";
        QTest::newRow("nick refused") << "nick";
        QTest::newRow("Stop") << "stop";
    }
    void runEndsWithTheWatch() {
        QFETCH(QString, how);
        TWatchHub hub(*watch);
        QStringList told;
        int disagreed = 0;
        hub.Subscribe(
            {.Started = [&](const AnsiString& Network) { told << "started " + ToQ(Network); },
             .Stopped = [&] { told << "stopped"; },
             .StateChanged =
                 [&] {
                     if (hub.Running() != watch->Running())
                         ++disagreed;
                 },
             .Failed = [&](const AnsiString&, TStopReason) { told << "failed"; }});
        ScriptedIrcServer irc;
        const quint16 port = irc.port();
        if (how == "refused")
            irc.stopListening();
        hub.Start(LocalWatch(port));
        if (how == "nick") {
            QVERIFY(irc.waitForClient());
            irc.send(":hub.test 432 * Pelmor :Erroneous Nickname\r\n");
        } else if (how == "stop") {
            QVERIFY(irc.waitForClient());
            hub.Stop();
        }
        const QString started = "started 127.0.0.1:" + QString::number(port);
        const QStringList expected = how == "stop" ? QStringList{started, "stopped"}
                                                   : QStringList{started, "stopped", "failed"};
        QTRY_COMPARE_WITH_TIMEOUT(told, expected, 5000);
        QVERIFY(!hub.Running());
        QCOMPARE(disagreed, 0);
    }
};

// No display is needed; the application object still supplies the event loop that the timers,
// sockets and waits run on.
QTEST_GUILESS_MAIN(tst_Watch)
#include "tst_watch.moc"
