// The watch cycle with no window: the comparison and the refusals, checked on the lines and
// status texts it tells its listeners, and the start against a scripted server.

#include "app/uCorvane.h"
#include "app/uWatch.h"
#include "dialogs/settings_store.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "platform/report.h"
#include "support/scripted_irc_server.h"

#include <QCoreApplication>
#include <QTimer>
#include <QtTest>
#include <memory>

using namespace corvane;

// Runs the watch without a window: init builds a new one for each test and each data row, and its
// two listeners write what they hear into string lists that the tests compare whole. Some tests
// hand over a listing, an error code or an ident request directly; others start the watch against
// a scripted server and follow both the wire and the status texts. The connection settings are
// globals, so the tests that connect set them first. The marks "+" and "!" put a flag into the
// text, so one comparison checks both.
class tst_Watch : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TWatch> watch;
    QStringList lines;   // the text of each line, "+" appended where the list selects it
    QStringList servers; // the server of each split line
    QStringList status;  // "!" appended to the urgent ones
    QStringList errors;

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
        watch = std::make_unique<TWatch>();
        watch->Identd1->SetPort(0);
        watch->OnLine = [this](const TWatchLine& l) {
            lines << ToQ(l.Text) + (l.SelectLast ? "+" : "");
            // A server name belongs to split lines alone. QVERIFY in a lambda leaves just the
            // lambda, yet the failure is still recorded.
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
        // The previous listing is walked in its order: a is found, b is not, c is found, d is not.
        // The new baseline keeps the order it came in, c before a.
        QTest::newRow("two missing, in previous order")
            << QList<QStringList>{{"a", "b", "c", "d"}, {"c", "a"}} << QStringList{"b", "d"}
            << QStringList{"c", "a"};
        QTest::newRow("letter case does not split")
            << QList<QStringList>{{"Leaf.Net", "hub"}, {"hub", "leaf.net"}} << QStringList{}
            << QStringList{"hub", "leaf.net"};
        // The names differ in the second byte of the accented letter, a9 against 89. Were it
        // folded as the x is, nothing would be missing.
        QTest::newRow("only ASCII letters fold")
            << QList<QStringList>{{"\xc3\xa9x"}, {"\xc3\x89X"}} << QStringList{"\xc3\xa9x"}
            << QStringList{"\xc3\x89X"};
        QTest::newRow("new servers are not reported")
            << QList<QStringList>{{"a"}, {"a", "b", "c"}} << QStringList{}
            << QStringList{"a", "b", "c"};
        QTest::newRow("empty listing reports all")
            << QList<QStringList>{{"a", "b"}, {}} << QStringList{"a", "b"} << QStringList{};
        // a stands twice in the old listing and each entry is looked up by itself, so its loss
        // gives two lines.
        QTest::newRow("duplicates reported twice") << QList<QStringList>{{"a", "b", "a"}, {"b"}}
                                                   << QStringList{"a", "a"} << QStringList{"b"};
        // The second listing becomes the baseline, so b is no longer there to be missed by the
        // third and fourth.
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
            // Cleared for each listing so that the texts of one pass are checked alone; lines pile
            // up and are compared after the last.
            status.clear();
            TStringList names = Names(listing);
            watch->LinksReceived(names);
            QCOMPARE(status, (QStringList{"Comparing...", ""}));
            // The pass must leave the timer running, or no further LINKS would be asked.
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
        // A code with no wording of its own gets the lines of a port in use.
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
        // Root binds low ports freely, so the refusal this test needs would not come.
        if (::geteuid() == 0)
            QSKIP("root may bind port 113");
        ScriptedIrcServer irc;
        Server = "127.0.0.1";
        Port = irc.port();
        // init had set 0; the real port has to be in place before Start opens it.
        watch->Identd1->SetPort(113);
        watch->Start();
        // The test runs no event loop between Start and here, so the refusal has to be told within
        // Start; only the second line asks for the selection.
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
        // A refused LINKS is no listing: it must not leave an empty baseline behind, only start
        // the timer for the next try.
        QVERIFY(!watch->Previous());
        // This second LINKS comes from the timer, with no help from the test.
        QVERIFY(irc.expectLine("LINKS", 4000));
        QCOMPARE(status.last(), QString("Looking for splits..."));
        irc.sendLinks("Pelmor", {"hub.test"});
        QTRY_VERIFY_WITH_TIMEOUT(watch->Previous().has_value(), 5000);

        watch->Stop();
        QVERIFY(!watch->Running());
        QVERIFY(!watch->Timer1->isActive());
        QVERIFY(irc.waitForClientClosed());
        // Nothing was sent beyond the lines expected above, not even at Stop.
        QVERIFY(irc.unreadBytes().isEmpty());
        QVERIFY(errors.isEmpty());
    }

    void identRequestsAreTwoLines() {
        watch->Identd1Request("6193, 23", "127.0.0.1", "6193, 23 : USERID : UNIX : PELMOR");
        QCOMPARE(lines, (QStringList{"Identd request from 127.0.0.1",
                                     "Replied 6193, 23 : USERID : UNIX : PELMOR+"}));
    }
};

// Timers and sockets need an event loop but no display, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(tst_Watch)
#include "tst_watch.moc"
