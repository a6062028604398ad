// The main window driven as a user drives it, against a scripted IRC server.

#include "core/detector.h"
#include "core/uCorvane.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "support/long_listing.h"
#include "support/loop_gaps.h"
#include "support/loopback_posix.h"
#include "support/main_window.h"
#include "support/sanitized.h"
#include "support/scripted_irc_server.h"
#include "window/dialogs/uSettings.h"
#include "window/forms/forms.h"
#include "window/uMain.h"

#include <QAccessible>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QThreadPool>
#include <QTimeZone>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace corvane;
using corvane::testing::ListLines;

// A tray mark with no hue.
constexpr int kGrey = -1000;

class tst_Main : public QObject {
    Q_OBJECT

private:
    // The server the window is opened on. failedStart() destroys it early to get a port that
    // refuses connections, so it may already be null when cleanup() resets it.
    std::unique_ptr<ScriptedIrcServer> irc;
    // The texts passed to the status line's OnChange since init(), in order and with their
    // original bytes. Tests clear it to look at one stage of a watch alone.
    QStringList status;
    // Handed to OpenWindowOn() and compared by the tests with the messages of failed starts; empty
    // means that no error was shown.
    QStringList errors;

    static QString caption() { return Main->Button1->text(); }

    // The same button starts and stops, so a second call while a watch is starting or running
    // stops it.
    void clickStart() { QTest::mouseClick(Main->Button1, Qt::LeftButton); }

    // Returns after login, when the first LINKS has been asked for: watchCycle() finds "Retrieving
    // links list..." as the last status text. A test can therefore answer with sendLinks()
    // straight away.
    bool startWatch() { return corvane::testing::StartWatch(*irc); }

private slots:
    void initTestCase() { corvane::testing::StartWindowTests(); }

    void init() {
        status.clear();
        corvane::testing::OpenFreshWindow(irc, errors);
        Main->StatusBar1->OnChange = [this](const AnsiString& t) { status << ToQ(t); };
    }

    void cleanup() { corvane::testing::CloseFreshWindow(irc); }

    // The parts must fill the window exactly: 238 + 76 = 314 across and 137 + 21 = 158 down. After
    // the resize the panel keeps its 76 and the status bar its 21, so the list takes the rest: 500
    // - 76 = 424 by 300 - 21 = 279.
    void layout() {
        QCOMPARE(Main->windowTitle(), QString("Razid Corvane 2.0"));
        QCOMPARE(Main->size(), QSize(314, 158));
        QCOMPARE(Main->ListBox1->geometry(), QRect(0, 0, 238, 137));
        QCOMPARE(Main->Panel1->geometry(), QRect(238, 0, 76, 137));
        QCOMPARE(Main->StatusBar1->geometry(), QRect(0, 137, 314, 21));
        QCOMPARE(Main->Button1->geometry(), QRect(1, 4, 75, 25));
        QCOMPARE(Main->Quit->geometry(), QRect(1, 96, 75, 25));
        const QStringList captions{Main->Button1->text(), Main->Button2->text(),
                                   Main->Button3->text(), Main->Quit->text()};
        QCOMPARE(captions, (QStringList{"&Start", "S&etup", "&About", "&Quit"}));
        QVERIFY(!Main->Timer1->isActive());
        // The pause between a comparison and the next LINKS; watchCycle() depends on these two
        // seconds for its waits.
        QCOMPARE(Main->Timer1->interval(), 2000);

        Main->resize(500, 300);
        QCOMPARE(Main->ListBox1->geometry(), QRect(0, 0, 424, 279));
        QCOMPARE(Main->Panel1->geometry(), QRect(424, 0, 76, 279));
        QCOMPARE(Main->StatusBar1->geometry(), QRect(0, 279, 500, 21));
    }

    // Made as small as it goes, the window still shows every button whole.
    void smallestSizeKeepsButtonsWhole() {
        // Qt limits a resize to the minimum size, so asking for 1 by 1 gives the smallest window a
        // user can make.
        Main->resize(1, 1);
        QCOMPARE(Main->size(), Main->minimumSize());
        for (QPushButton* b : {Main->Button1, Main->Button2, Main->Button3, Main->Quit}) {
            // A button's own position is relative to its parent, so it is mapped to the window
            // before it is compared with the window and the status bar. The last check uses the
            // unmapped position, against the panel's own rectangle.
            const QRect inWindow(b->mapTo(Main, QPoint(0, 0)), b->size());
            QVERIFY2(QRect(QPoint(0, 0), Main->size()).contains(inWindow), qPrintable(b->text()));
            QVERIFY(!inWindow.intersects(Main->StatusBar1->geometry()));
            QVERIFY(Main->Panel1->rect().contains(QRect(b->pos(), b->size())));
        }
    }

    void listKeepsItsNewestLines_data() {
        QTest::addColumn<int>("earlier"); // lines already on screen before
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("splits"); // lines after the requests that leave the selection
        QTest::addColumn<bool>("readAtOnce");
        // A request writes two lines, so full / 2 requests fill an even cap exactly and one split
        // line then pushes out one. The first row's full + 1 requests write 2 * full + 2 lines, of
        // which full + 2 go.
        const int full = TListBox::kMaxLines;
        QTest::newRow("one request over the cap") << 0 << full + 1 << 0 << true;
        QTest::newRow("one line over the cap") << 0 << full / 2 << 1 << false;
        QTest::newRow("25,000 lines in one loop turn") << 0 << 12500 << 0 << false;
        QTest::newRow("a burst, then splits") << 0 << 12500 << 3 << false;
        QTest::newRow("a full list, then a few lines") << full << 10 << 3 << false;
        QTest::newRow("a full list, then a few, read at once") << full << 10 << 3 << true;
        QTest::newRow("a full list, then a burst") << full << 12500 << 0 << false;
    }

    // The list keeps its newest lines only: each ident request adds two, and selects the last.
    // However many lines one loop turn brings, the view shows the same lines after it.
    void listKeepsItsNewestLines() {
        QFETCH(int, earlier);
        QFETCH(int, requests);
        QFETCH(int, splits);
        QFETCH(bool, readAtOnce);
        // Painting the scrolled list starts Qt's pool threads: they end here, not 30 s on
        // inside a test that counts descriptors.
        const auto endPaintThreads =
            qScopeGuard([] { QThreadPool::globalInstance()->waitForDone(); });
        // What is on screen, read past the list's own answers.
        QListView* view = Main->ListBox1;
        // The model's row count can lag behind the list's Count(), because added lines reach the
        // view later, from the event loop. The waits below are for this number.
        const auto rows = [view] { return view->model()->rowCount(); };
        const auto current = [view] {
            return view->currentIndex().isValid() ? view->currentIndex().row() : -1;
        };
        // These lines have to be on screen before the burst, so that the rows dropped later are
        // ones the view already holds, not ones still waiting to be shown.
        for (int i = 0; i < earlier; ++i)
            Main->ListBox1->Add("earlier " + IntToStr(i));
        QTRY_COMPARE_WITH_TIMEOUT(rows(), earlier, 2000);

        for (int i = 0; i < requests; ++i)
            Main->Identd1Request("p", "127.0.0.1", "r" + IntToStr(i));
        for (int i = 0; i < splits; ++i)
            Main->ListBox1->Add("Split found : s" + IntToStr(i));

        // Lines are numbered from the first one ever added. With a full list, 10 requests and 3
        // splits: requested = full + 20, total = full + 23 and dropped = 23.
        const int requested = earlier + 2 * requests;
        const int total = requested + splits;
        const int dropped = total - TListBox::kMaxLines;
        QStringList expected;
        for (int n = dropped; n < total; ++n) {
            if (n < earlier)
                expected << "earlier " + QString::number(n);
            else if (n >= requested)
                expected << "Split found : s" + QString::number(n - requested);
            else if ((n - earlier) % 2 == 0)
                expected << "Identd request from 127.0.0.1";
            else
                expected << "Replied r" + QString::number((n - earlier) / 2);
        }
        // The last reply is the last line that selected itself, and its row moves up by the number
        // of dropped lines. In the example above that is full + 20 - 1 - 23 = full - 4, three rows
        // above the last, because three splits follow it.
        const int selected = requested - 1 - dropped;
        QCOMPARE(ListLines(), expected);
        // Asked before the event loop has run, so the list must give the final row even though the
        // view has not caught up yet.
        if (readAtOnce)
            QCOMPARE(Main->ListBox1->currentRow(), selected);

        // From here on the view is checked: first that it reaches the cap, then its current row,
        // its texts, and that the selected row is inside the visible area.
        QTRY_COMPARE_WITH_TIMEOUT(rows(), TListBox::kMaxLines, 2000);
        QTRY_COMPARE_WITH_TIMEOUT(current(), selected, 2000);
        QStringList shown;
        for (int i = 0; i < rows(); ++i)
            shown << view->model()->index(i, 0).data().toString();
        QCOMPARE(shown, expected);
        QVERIFY(
            view->viewport()->rect().contains(view->visualRect(view->model()->index(selected, 0))));
        QCOMPARE(Main->ListBox1->currentRow(), selected);
        QCOMPARE(Main->ListBox1->Count(), TListBox::kMaxLines);
    }

    void comparison_data() {
        QTest::addColumn<QList<QStringList>>("listings");
        QTest::addColumn<QStringList>("written");
        QTest::addColumn<QStringList>("baseline");

        QTest::newRow("first listing is the baseline")
            << QList<QStringList>{{"hub", "leaf1"}} << QStringList{} << QStringList{"hub", "leaf1"};
        QTest::newRow("two missing, in previous order")
            << QList<QStringList>{{"a", "b", "c", "d"}, {"c", "a"}}
            << QStringList{"Split found : b", "Split found : d"} << QStringList{"c", "a"};
        QTest::newRow("letter case does not split")
            << QList<QStringList>{{"Leaf.Net", "hub"}, {"hub", "leaf.net"}} << QStringList{}
            << QStringList{"hub", "leaf.net"};
        QTest::newRow("only ASCII letters fold")
            << QList<QStringList>{{"\xc3\xa9x"}, {"\xc3\x89X"}}
            << QStringList{"Split found : <U+00E9>x", "Server linked : <U+00C9>X"}
            << QStringList{"\xc3\x89X"};
        QTest::newRow("new servers are linked, not split")
            << QList<QStringList>{{"a"}, {"a", "b", "c"}}
            << QStringList{"Server linked : b", "Server linked : c"} << QStringList{"a", "b", "c"};
        QTest::newRow("empty listing reports all")
            << QList<QStringList>{{"a", "b"}, {}}
            << QStringList{"Split found : a", "Split found : b"} << QStringList{};
        QTest::newRow("duplicates reported twice")
            << QList<QStringList>{{"a", "b", "a"}, {"b"}}
            << QStringList{"Split found : a", "Split found : a"} << QStringList{"b"};
        QTest::newRow("a split is reported once")
            << QList<QStringList>{{"a", "b"}, {"a"}, {"a"}, {"a"}} << QStringList{"Split found : b"}
            << QStringList{"a"};
        QTest::newRow("back and gone again")
            << QList<QStringList>{{"a", "b"}, {"a"}, {"a", "b"}, {"a"}}
            << QStringList{"Split found : b", "Split found : b"} << QStringList{"a"};
    }

    // Feeds the listings straight to the window, without a server. An older, selected line stands
    // in the list first, so that a change of the selection would show.
    void comparison() {
        QFETCH(QList<QStringList>, listings);
        QFETCH(QStringList, written);
        QFETCH(QStringList, baseline);

        Main->ListBox1->Add("earlier line");
        Main->ListBox1->setCurrentRow(0);
        for (const QStringList& listing : listings) {
            TStringList names;
            for (const QString& n : listing)
                names.push_back(FromQ(n));
            Main->LinksReceived(names);
            // Every comparison, also the first one that only sets the baseline, must arm the timer
            // for the next LINKS and leave the status text blank.
            QVERIFY(Main->Timer1->isActive());
            QCOMPARE(Main->StatusBar1->SimpleText(), AnsiString());
        }
        // A server back after its split has a line of its own; this table is about splits and
        // servers new to the watch.
        QCOMPARE(ListLines().mid(1).filter(QRegularExpression("^(?!Split over : )")), written);
        QCOMPARE(Main->ListBox1->currentRow(), 0); // splits leave the selection alone
        QStringList kept;
        // The baseline keeps the names with their original bytes; only the list shows visible
        // forms. Later comparisons work on these bytes.
        for (const auto& n : *Main->Previous())
            kept << ToQ(n);
        QCOMPARE(kept, baseline);
    }

    // Controls and invisible characters become <U+XXXX> in both places. Visible characters outside
    // ASCII differ: a split line marks them too, since a host name is expected there, while other
    // text keeps them as they are.
    void peerTextIsShownVisibly_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("inLine"); // in a split line, where it must read as a host name
        QTest::addColumn<QString>("shown");  // in other peer text
        QTest::newRow("right-to-left override")
            << QByteArray("\xe2\x80\xaeten.evil") << QString("<U+202E>ten.evil")
            << QString("<U+202E>ten.evil");
        QTest::newRow("LRI") << QByteArray("a\xe2\x81\xa6.net") << QString("a<U+2066>.net")
                             << QString("a<U+2066>.net");
        QTest::newRow("RLI") << QByteArray("a\xe2\x81\xa7.net") << QString("a<U+2067>.net")
                             << QString("a<U+2067>.net");
        QTest::newRow("FSI") << QByteArray("a\xe2\x81\xa8.net") << QString("a<U+2068>.net")
                             << QString("a<U+2068>.net");
        QTest::newRow("PDI") << QByteArray("a\xe2\x81\xa9.net") << QString("a<U+2069>.net")
                             << QString("a<U+2069>.net");
        QTest::newRow("zero width space")
            << QByteArray("hub\xe2\x80\x8b.net") << QString("hub<U+200B>.net")
            << QString("hub<U+200B>.net");
        QTest::newRow("combining grapheme joiner")
            << QByteArray("leaf1\xcd\x8f.test.net") << QString("leaf1<U+034F>.test.net")
            << QString("leaf1<U+034F>.test.net");
        QTest::newRow("variation selector 16")
            << QByteArray("leaf1.test\xef\xb8\x8f.net") << QString("leaf1.test<U+FE0F>.net")
            << QString("leaf1.test<U+FE0F>.net");
        QTest::newRow("Khmer inherent vowel")
            << QByteArray("leaf1.\xe1\x9e\xb4test.net") << QString("leaf1.<U+17B4>test.net")
            << QString("leaf1.<U+17B4>test.net");
        QTest::newRow("ESC") << QByteArray("a\x1b[2J.net") << QString("a<U+001B>[2J.net")
                             << QString("a<U+001B>[2J.net");
        // The length 9 is needed because the name contains a NUL, which would otherwise end it
        // after two bytes.
        QTest::newRow("NUL") << QByteArray("le\0af.net", 9) << QString("le<U+0000>af.net")
                             << QString("le<U+0000>af.net");
        QTest::newRow("tab") << QByteArray("a\tb") << QString("a<U+0009>b")
                             << QString("a<U+0009>b");
        // This control character is valid UTF-8 in two bytes, so looking for single bytes below
        // 0x20 would not find it.
        QTest::newRow("C1 NEL") << QByteArray("a\xc2\x85.net") << QString("a<U+0085>.net")
                                << QString("a<U+0085>.net");
        QTest::newRow("plain ASCII") << QByteArray("leaf2.test.net") << QString("leaf2.test.net")
                                     << QString("leaf2.test.net");
        // The literal is split after \xb5 because a hex escape takes as many hex digits as follow,
        // and a, f and 1 are all hex digits.
        QTest::newRow("Cyrillic e among Latin") << QByteArray("l\xd0\xb5"
                                                              "af1.test.net")
                                                << QString("l<U+0435>af1.test.net")
                                                << QString::fromUtf8("l\xd0\xb5"
                                                                     "af1.test.net");
        QTest::newRow("accented letter")
            << QByteArray("caf\xc3\xa9.net") << QString("caf<U+00E9>.net")
            << QString::fromUtf8("caf\xc3\xa9.net");
        QTest::newRow("Cyrillic") << QByteArray("\xd1\x81\xd0\xb5\xd1\x80\xd0\xb2.ru")
                                  << QString("<U+0441><U+0435><U+0440><U+0432>.ru")
                                  << QString::fromUtf8("\xd1\x81\xd0\xb5\xd1\x80\xd0\xb2.ru");
        // Four bytes but one character, so it gets one mark with five digits and not one for each
        // UTF-16 unit.
        QTest::newRow("emoji") << QByteArray("\xf0\x9f\x98\x80.net") << QString("<U+1F600>.net")
                               << QString::fromUtf8("\xf0\x9f\x98\x80.net");
        // Each stray byte keeps its value, so that two such names never look alike.
        QTest::newRow("invalid UTF-8") << QByteArray("le\xff\xfe") << QString("le<U+DCFF><U+DCFE>")
                                       << QString::fromUtf8("le\uFFFD\uFFFD");
    }

    // A name from the network cannot disguise the line it stands in, in the list or the status
    // line; the watch and the status listeners still get its bytes.
    void peerTextIsShownVisibly() {
        QFETCH(QByteArray, name);
        QFETCH(QString, inLine);
        QFETCH(QString, shown);
        const AnsiString bytes = name.toStdString();
        Main->Watch()->OnLine(TWatchLine::SplitFound(bytes));
        Main->Watch()->OnLine(TWatchLine::SplitOver(bytes, std::chrono::seconds(3)));
        QCOMPARE(ListLines(),
                 (QStringList{"Split found : " + inLine, "Split over : " + inLine + " after 3 s"}));

        Main->Watch()->OnStatus("Closing Link: " + bytes, false);
        QCOMPARE(ToQ(Main->StatusBar1->SimpleText()), "Closing Link: " + shown);
        QCOMPARE(status, QStringList{ToQ("Closing Link: " + bytes)});
    }

    // 99,999 of 100,000 servers leave in one listing, or come back in one: from the listing's
    // arrival on, the window's loop never stands still for longer than a frame or two, and the
    // list ends with the newest lines, whole and in order.
    void longListingHoldsNoLoop_data() {
        QTest::addColumn<bool>("back");
        QTest::newRow("splits found") << false;
        QTest::newRow("splits over") << true;
    }
    void longListingHoldsNoLoop() {
        QFETCH(bool, back);
        constexpr int kNames = kLongListing;
        std::size_t delivered = 0;
        const TLineEvent shown = Main->Watch()->OnLine;
        Main->Watch()->OnLine = [&](const TWatchLine& l) {
            shown(l);
            ++delivered;
        };
        const auto compare = [&](TStringList& listing, std::size_t lines) {
            delivered = 0;
            LoopGaps gaps;
            qint64 step = 0;
            const bool done = gaps.Run(
                [&] {
                    QElapsedTimer clock;
                    clock.start();
                    Main->LinksReceived(listing);
                    step = clock.elapsed();
                },
                [&] {
                    return delivered == lines &&
                           Main->ListBox1->model()->rowCount() == Main->ListBox1->Count();
                });
            qInfo("the listing's own step %lld ms; %lld ms at most between ticks (%lld ms by "
                  "the clock, the machine's load included)",
                  step, gaps.Longest(), gaps.LongestByClock());
            return done ? gaps.Longest() : -1;
        };
        TStringList all = ListingNames(0, kNames);
        TStringList one = ListingNames(kNames - 1, 1);
        Main->LinksReceived(all);
        QElapsedTimer span; // from before the splits are found to after they are over
        span.start();
        qint64 longest = compare(one, kNames - 1);
        if (back)
            longest = compare(all, kNames - 1);
        const qint64 spanS = span.elapsed() / 1000;
        Main->Watch()->OnLine = shown;
        QVERIFY2(longest >= 0, "the lines never all came");
        // Under the sanitizers every allocation costs many times its price: the bound says
        // nothing there.
        if (!kSanitized)
            QVERIFY2(longest <= 50,
                     qPrintable(QString("the loop stood still for %1 ms").arg(longest)));
        const int count = Main->ListBox1->Count();
        QCOMPARE(count, TListBox::kMaxLines);
        const TStringList last = ListingNames(kNames - 1 - count, count);
        const AnsiString start = back ? "Split over : " : "Split found : ";
        // Found and over at most as far apart as this test saw, a second more where they fall
        // either side of a second's end; however long a loaded machine took over it.
        std::vector<AnsiString> ends{""};
        if (back) {
            ends.clear();
            for (qint64 s = 0; s <= spanS + 1; ++s)
                ends.push_back(" after " + IntToStr(s) + " s");
        }
        for (int i = 0; i < count; ++i) {
            const AnsiString& line = Main->ListBox1->Line(i);
            if (std::none_of(ends.begin(), ends.end(), [&](const AnsiString& end) {
                    return line == start + last[std::size_t(i)] + end;
                }))
                QFAIL(line.c_str());
        }
    }

    // Follows one watch through start, baseline, split and stop. It checks the timer at each
    // stage: active while waiting for the next round, inactive while a listing is awaited and
    // after Stop.
    void watchCycle() {
        QVERIFY(startWatch());
        // "Connecting..." appears twice, at the click and again once the name is looked up and the
        // connection is being made.
        QCOMPARE(status,
                 (QStringList{"Connecting...", "Looking up hostname", "Connecting...", "Connected",
                              "Login in...", "Loged in..", "Retrieving links list..."}));
        QCOMPARE(caption(), QString("&Stop"));
        QVERIFY(Watcher);

        status.clear();
        irc->sendLinks("Pelmor", {"hub.test", "leaf1.test", "leaf2.test"});
        QTRY_VERIFY_WITH_TIMEOUT(Main->Timer1->isActive(), 5000);
        QCOMPARE(status, (QStringList{"Comparing...", ""}));
        QVERIFY(ListLines().isEmpty());

        // The next LINKS comes with the tick, two seconds after the comparison.
        QVERIFY(irc->expectSilence(1000));
        QVERIFY(irc->expectLine("LINKS", 3000));
        QCOMPARE(Main->StatusBar1->SimpleText(), AnsiString("Looking for splits..."));
        // The timer stays off until the answer has been compared, so a slow server is not asked
        // again by the tick while its listing is still on the way.
        QVERIFY(!Main->Timer1->isActive());

        irc->sendLinks("Pelmor", {"hub.test", "leaf1.test"});
        QTRY_COMPARE_WITH_TIMEOUT(ListLines(), QStringList{"Split found : leaf2.test"}, 5000);
        QVERIFY(irc->expectLine("LINKS", 5000));

        // Stop: nothing more is sent, no tick comes, the texts stay.
        irc->sendLinks("Pelmor", {"hub.test"});
        // Stop is clicked while the next tick is pending, which is the case where a timer left
        // running would send another LINKS.
        QTRY_VERIFY_WITH_TIMEOUT(Main->Timer1->isActive(), 5000);
        const QStringList before = ListLines();
        QTest::mouseClick(Main->Button1, Qt::LeftButton);
        QCOMPARE(caption(), QString("&Start"));
        QVERIFY(!Main->Timer1->isActive());
        QVERIFY(!Watcher);
        // Wait for the close before looking at the unread bytes: until then something could still
        // arrive.
        QVERIFY(irc->waitForClientClosed());
        QVERIFY(irc->unreadBytes().isEmpty());
        // Longer than the 2000 ms interval, so a tick that survived Stop would have fired by now.
        QTest::qWait(2500);
        QCOMPARE(ListLines(), before);
        QVERIFY(errors.isEmpty());
    }

    // The baseline outlives Stop. The first listing of the second run is therefore compared with
    // a, b, c and not taken as a new baseline, and a and b are reported at once.
    void startAgainComparesWithLastRun() {
        QVERIFY(startWatch());
        irc->sendLinks("Pelmor", {"a", "b", "c"});
        QTRY_VERIFY_WITH_TIMEOUT(Main->Timer1->isActive(), 5000);
        QTest::mouseClick(Main->Button1, Qt::LeftButton);
        QVERIFY(startWatch());
        irc->sendLinks("Pelmor", {"c"});
        QTRY_COMPARE_WITH_TIMEOUT(ListLines(), (QStringList{"Split found : a", "Split found : b"}),
                                  5000);
    }

    void pingIsAnsweredWithItsToken() {
        QVERIFY(startWatch());
        irc->send("PING :3141592\r\n");
        QVERIFY(irc->expectLine("PONG :3141592"));
        QCOMPARE(ListLines(), QStringList{"PONG :3141592"});
        // A PONG line selects itself when it is added, unlike a split line.
        QCOMPARE(Main->ListBox1->currentRow(), 0);
        QCOMPARE(Main->StatusBar1->SimpleText(), AnsiString("Pong"));
    }

    void refusedLinksTriesAgain_data() {
        QTest::addColumn<QByteArray>("refusal");
        QTest::newRow("451") << QByteArray(":hub.test 451 * :Connection not registered\r\n");
        QTest::newRow("263") << QByteArray(":hub.test 263 Pelmor LINKS :Please wait a while\r\n");
    }

    void refusedLinksTriesAgain() {
        QFETCH(QByteArray, refusal);
        QVERIFY(startWatch());
        // Registered: a refusal before the welcome is asked again at the welcome instead.
        irc->send(":hub.test 001 Pelmor :Welcome\r\n");
        irc->send(refusal);
        QTRY_VERIFY_WITH_TIMEOUT(Main->Timer1->isActive(), 5000);
        QCOMPARE(Main->StatusBar1->SimpleText(), AnsiString());
        QVERIFY(!Main->Previous());
        // After a 263 the server's pace is respected: the next LINKS waits 4 s.
        QVERIFY(irc->expectLine("LINKS", 6000));
        irc->sendLinks("Pelmor", {"hub.test"});
        QTRY_VERIFY_WITH_TIMEOUT(Main->Previous() != nullptr, 5000);
    }

    // The rows fail at different stages, which the last status text shows: during the look-up,
    // during the connect, or before any status text was set.
    void failedStart_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("refusedPort");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("lastStatus");
        QTest::newRow("name does not resolve")
            << "a..b" << false << "Could not resolve hostname\rWinsock Error : Host not found."
            << "Looking up hostname";
        QTest::newRow("refused") << "127.0.0.1" << true
                                 << "Could not Connect\rWinsock Error : Connection refused."
                                 << "Connecting...";
        QTest::newRow("empty server") << "" << false
                                      << "Invalid Address / port, Can't connect\rWinsock Error : "
                                         "No error occurd."
                                      << "";
    }

    void failedStart() {
        QFETCH(QString, server);
        QFETCH(bool, refusedPort);
        QFETCH(QString, message);
        QFETCH(QString, lastStatus);
        Server = FromQ(server);
        if (refusedPort) {
            irc.reset(); // nothing listens there any more
        }
        // The list keeps what the box said, on one line; the state field says the watch is
        // not running whatever progress text the status kept.
        QString line = message;
        line.replace('\r', ' ').chop(1);
        QStringList listed;
        for (int attempt = 0; attempt < 2; ++attempt) {
            errors.clear();
            clickStart();
            // The look-up and the connect run on the loop: the box comes from there.
            QTRY_COMPARE_WITH_TIMEOUT(errors, QStringList{message}, 5000);
            QCOMPARE(caption(), QString("&Start"));
            QCOMPARE(Main->StatusBar1->SimpleText(), FromQ(lastStatus));
            QCOMPARE(Main->StatusBar1->StateText(), AnsiString("Not watching"));
            QVERIFY(!Watcher);
            QVERIFY(!Main->Timer1->isActive());
            listed << line;
            QCOMPARE(ListLines(), listed); // no ident lines on the second try either
        }
    }

    // A look-up that never answers: the window goes on, Stop ends the attempt at once, and
    // the answer that comes after Stop changes nothing.
    void lookupKeepsTheWindowAnswering() {
        // Shared with the look-up's thread, which may outlive this function.
        struct Gate {
            std::mutex m;
            std::condition_variable cv;
            bool open = false;
            void Open() {
                {
                    // The flag changes under the mutex, so a waiting thread cannot test it and
                    // then miss the notification before it goes to sleep.
                    std::lock_guard<std::mutex> lock(m);
                    open = true;
                }
                cv.notify_all();
            }
        };
        const auto gate = std::make_shared<Gate>();
        // The resolver blocks until the gate opens and then returns the loopback address, in
        // network byte order. irc listens there, so an answer wrongly used after Stop could show
        // up as a connection.
        ws::SetResolver([gate](const std::string&) {
            std::unique_lock<std::mutex> lock(gate->m);
            gate->cv.wait(lock, [&] { return gate->open; });
            return std::uint32_t(htonl(INADDR_LOOPBACK));
        });
        // Runs on every way out, also after a failed check. Without it the look-up's thread would
        // wait for ever and later tests would keep this resolver.
        auto restore = qScopeGuard([gate] {
            gate->Open();
            ws::SetResolver(nullptr);
        });
        Server = "irc.example.test";
        clickStart();
        QCOMPARE(caption(), QString("&Stop"));
        // A 20 ms timer could fire about 15 times in 300 ms. Five are enough to prove that the
        // loop keeps turning and leave room for a slow machine.
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start(20);
        QTest::qWait(300);
        QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
        QCOMPARE(Main->StatusBar1->SimpleText(), AnsiString("Looking up hostname"));

        QElapsedTimer clock;
        clock.start();
        clickStart();
        QCOMPARE(caption(), QString("&Start"));
        // The gate is still closed here, so a Stop that waited for the look-up's thread could not
        // return at all.
        QVERIFY(clock.elapsed() < 100);
        gate->Open();
        // Gives the late answer time to arrive. After that the status text must be the old one and
        // the server must have seen no connection.
        QTest::qWait(300);
        QCOMPARE(Main->StatusBar1->SimpleText(), AnsiString("Looking up hostname"));
        QCOMPARE(irc->connectionCount(), 0);
        QVERIFY(ListLines().isEmpty());
        QVERIFY(errors.isEmpty());
    }

    // A lost connection is not an error box and not a stop: the caption remains "&Stop" while the
    // watch waits to reconnect.
    void connectionClosedByServer() {
        QVERIFY(startWatch());
        irc->closeClient();
        // The watch goes on: it says so, and when it tries again.
        QTRY_COMPARE_WITH_TIMEOUT(ListLines(), QStringList{"Connection lost to 127.0.0.1"}, 5000);
        QCOMPARE(Main->StatusBar1->SimpleText(),
                 AnsiString("Connection Closed - reconnecting in 2 s"));
        QCOMPARE(caption(), QString("&Stop"));
        QVERIFY(errors.isEmpty());
    }

    void identPortHeld() {
        // Another socket holds the port the ident server wants.
        loopback::Fd holder = loopback::HoldPort();
        QVERIFY(holder.Valid());
        // Points the ident server at the port that is already taken, so its start must fail
        // whichever port the system chose for the holder.
        Main->Identd1->SetPort(loopback::LocalPort(holder.Get()));

        QVERIFY(startWatch());
        holder.Reset();
        QCOMPARE(ListLines(),
                 (QStringList{"Identd port already in use,", "Identd servive not started"}));
        // Both lines were added and the second is the selected one. The failure concerns ident
        // only: the watch runs and still takes a listing, as the checks below show.
        QCOMPARE(Main->ListBox1->currentRow(), 1);
        QCOMPARE(caption(), QString("&Stop"));
        irc->sendLinks("Pelmor", {"hub.test"});
        QTRY_VERIFY_WITH_TIMEOUT(Main->Previous() != nullptr, 5000);
    }

    // A state of a watch on irc.test:6668 as Vandor; -1: none of it.
    static TWatchState watchState(bool active, int servers, int checkedAt, int reconnectMs) {
        TWatchState state;
        state.Active = active;
        state.Server = "irc.test";
        state.Port = 6668;
        state.Nick = "Vandor";
        if (servers >= 0)
            state.Servers = std::size_t(servers);
        if (checkedAt >= 0)
            state.Checked = std::chrono::system_clock::time_point(std::chrono::seconds(
                QDateTime(QDate(2026, 12, 22), QTime(0, 0), QTimeZone::utc()).toSecsSinceEpoch() +
                checkedAt));
        if (reconnectMs >= 0)
            state.ReconnectIn = std::chrono::milliseconds(reconnectMs);
        return state;
    }

    // The permanent field says what the watch does, whatever the progress text on its left:
    // whole, then in shorter forms that keep what changes.
    void stateText_data() {
        QTest::addColumn<bool>("active");
        QTest::addColumn<int>("servers");     // -1: no listing yet
        QTest::addColumn<int>("checkedAt");   // seconds into the day, UTC; -1: none
        QTest::addColumn<int>("reconnectMs"); // -1: not waiting
        QTest::addColumn<QString>("whole");
        QTest::addColumn<QStringList>("forms");
        QTest::newRow("stopped") << false << 3 << 3600 << -1 << "Not watching"
                                 << QStringList{"Not watching"};
        QTest::newRow("connecting, no listing yet")
            << true << -1 << -1 << -1 << "Watching irc.test:6668 as Vandor"
            << QStringList{"Watching irc.test:6668 as Vandor", "irc.test:6668"};
        // The field shows the time to the minute; the tooltip has its seconds.
        QTest::newRow("watching")
            << true << 3 << 37805 << -1
            << "Watching irc.test:6668 as Vandor \u00b7 3 servers \u00b7 checked 10:30:05"
            << QStringList{"Watching irc.test:6668 as Vandor \u00b7 3 servers "
                           "\u00b7 checked 10:30",
                           "irc.test:6668 \u00b7 3 servers \u00b7 10:30", "3 servers \u00b7 10:30",
                           "10:30"};
        QTest::newRow("waiting to reconnect")
            << true << 3 << 37805 << 1500 << "Reconnecting to irc.test in 2 s"
            << QStringList{"Reconnecting to irc.test in 2 s", "Reconnecting in 2 s"};
        QTest::newRow("long wait")
            << true << -1 << -1 << 192000 << "Reconnecting to irc.test in 3 min 12 s"
            << QStringList{"Reconnecting to irc.test in 3 min 12 s", "Reconnecting in 3 min 12 s"};
        QTest::newRow("about to reconnect")
            << true << -1 << -1 << 0 << "Reconnecting to irc.test in 0 s"
            << QStringList{"Reconnecting to irc.test in 0 s", "Reconnecting in 0 s"};
    }
    void stateText() {
        QFETCH(bool, active);
        QFETCH(int, servers);
        QFETCH(int, checkedAt);
        QFETCH(int, reconnectMs);
        QFETCH(QString, whole);
        QFETCH(QStringList, forms);
        const TWatchState state = watchState(active, servers, checkedAt, reconnectMs);
        QCOMPARE(ToQ(TMain::StateText(state, QTimeZone::utc())), whole);
        QStringList made;
        for (const AnsiString& form : TMain::StateForms(state, QTimeZone::utc()))
            made << ToQ(form);
        QCOMPARE(made, forms);
    }

    // A watch at rest lists every few seconds: within a minute nothing the field shows
    // changes, so it is not painted again; only its tooltip follows each listing.
    void stateFieldRestsWithinAMinute() {
        struct Paints : QObject {
            int Count = 0;
            bool eventFilter(QObject*, QEvent* e) override {
                Count += e->type() == QEvent::Paint;
                return false;
            }
        } paints;
        const auto show = [](int checkedAt) {
            const TWatchState state = watchState(true, 3, checkedAt, -1);
            Main->StatusBar1->SetStateText(TMain::StateForms(state, QTimeZone::utc()),
                                           TMain::StateText(state, QTimeZone::utc()));
            QCoreApplication::processEvents();
        };
        Main->show();
        QVERIFY(QTest::qWaitForWindowExposed(Main));
        show(37805);
        QLabel* field = const_cast<QLabel*>(Main->StatusBar1->StateField());
        field->installEventFilter(&paints);
        for (const int at : {37807, 37809, 37859}) {
            show(at);
            QCOMPARE(field->toolTip(),
                     ToQ(TMain::StateText(watchState(true, 3, at, -1), QTimeZone::utc())));
        }
        QCOMPARE(paints.Count, 0);
        show(37860); // 10:31:00
        QTRY_VERIFY(paints.Count > 0);
        QVERIFY2(field->text().endsWith("10:31"), qPrintable(field->text()));
        field->removeEventFilter(&paints);
    }

    // The field follows a real watch: the run's server, port and nick, the listing's size and
    // time, a lost connection's wait counting down, and Stop.
    void stateFieldFollowsTheWatch() {
        const auto field = [] { return ToQ(Main->StatusBar1->StateText()); };
        QCOMPARE(field(), QString("Not watching"));
        QVERIFY(startWatch());
        const QString watching = "Watching 127.0.0.1:" + QString::number(irc->port()) + " as ";
        QCOMPARE(field(), watching + "Pelmor");
        // The server rejects the nick, and the client tries again with an underscore added. The
        // field must then name the nick in use and not the configured one.
        irc->send(":hub.test 433 * Pelmor :Nickname is already in use\r\n");
        QVERIFY(irc->expectLine("NICK Pelmor_"));
        irc->send(":hub.test 001 Pelmor_ :Welcome\r\n");
        irc->sendLinks("Pelmor_", {"hub.test", "leaf1.test", "leaf2.test"});
        // The server's part is escaped because the dots in its address would match any character.
        // The time is captured so that it can be compared with the clock.
        const QRegularExpression listed(QRegularExpression::escape(watching) +
                                        "Pelmor_ \u00b7 3 servers \u00b7 checked "
                                        "(\\d\\d:\\d\\d:\\d\\d)$");
        QTRY_VERIFY2_WITH_TIMEOUT(listed.match(field()).hasMatch(), qPrintable(field()), 5000);
        const QTime checked = QTime::fromString(listed.match(field()).captured(1), "HH:mm:ss");
        QVERIFY(qAbs(checked.secsTo(QTime::currentTime())) <= 2);
        // The progress texts keep the left part.
        QCOMPARE(Main->StatusBar1->SimpleText(), AnsiString());

        irc->closeClient();
        // Both texts must be seen in turn, which proves that the field is refreshed during the
        // wait and not only when the wait begins.
        QTRY_COMPARE_WITH_TIMEOUT(field(), QString("Reconnecting to 127.0.0.1 in 2 s"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(field(), QString("Reconnecting to 127.0.0.1 in 1 s"), 3000);
        QVERIFY(irc->waitForClient(5000));
        QTRY_VERIFY_WITH_TIMEOUT(field().startsWith(watching), 5000);
        QTest::mouseClick(Main->Button1, Qt::LeftButton);
        QCOMPARE(field(), QString("Not watching"));
    }

    // At the designed size each progress text is shown whole, whatever the watch is doing;
    // the field beside it takes the room left, in a form that fits, its whole text as its
    // tooltip.
    void statusTextWholeBesideTheState_data() {
        QTest::addColumn<QString>("text");
        for (const char* text : {"Connecting...", "Looking up hostname", "Connected", "Login in...",
                                 "Loged in..", "Retrieving links list...", "Looking for splits...",
                                 "Comparing...", "Pong", "Connection Closed"})
            QTest::newRow(text) << QString::fromLatin1(text);
    }
    void statusTextWholeBesideTheState() {
        QFETCH(QString, text);
        for (const int width : {314, 600}) {
            Main->resize(width, 158);
            for (const TWatchState& state :
                 {watchState(false, -1, -1, -1), watchState(true, -1, -1, -1),
                  watchState(true, 312, 45067, -1), watchState(true, 312, 45067, 192000)}) {
                const TStringList forms = TMain::StateForms(state, QTimeZone::utc());
                Main->StatusBar1->SetStateText(forms);
                Main->StatusBar1->SetSimpleText(FromQ(text));
                const QLabel* label = Main->StatusBar1->StatusLabel();
                const QLabel* field = Main->StatusBar1->StateField();
                const QString where = QString::number(width) + " px, " + ToQ(forms.front());
                QCOMPARE(label->text(), text);
                QVERIFY2(label->width() >= label->fontMetrics().horizontalAdvance(text),
                         qPrintable(where));
                QVERIFY2(field->isVisibleTo(Main) && field->width() > 0, qPrintable(where));
                QVERIFY2(field->x() >= label->geometry().right(), qPrintable(where));
                QVERIFY2(field->geometry().right() < Main->StatusBar1->width(), qPrintable(where));
                QVERIFY(field->width() >= field->fontMetrics().horizontalAdvance(field->text()));
                QCOMPARE(field->toolTip(), ToQ(forms.front()));
                // One of the forms, never the start of a longer one cut short.
                QStringList shown;
                for (const AnsiString& f : forms)
                    shown << ToQ(f);
                QVERIFY2(shown.contains(field->text()), qPrintable(field->text()));
                if (width == 600)
                    QCOMPARE(field->text(), shown.front());
            }
        }
    }

    // A larger font measures the texts again: the progress text stays whole.
    void fontChangeKeepsTheStatusTextWhole() {
        Main->StatusBar1->SetStateText(
            TMain::StateForms(watchState(true, 312, 45067, -1), QTimeZone::utc()));
        Main->StatusBar1->SetSimpleText("Retrieving links list...");
        QFont larger = Main->StatusBar1->font();
        larger.setPixelSize(15);
        Main->StatusBar1->setFont(larger);
        const QLabel* label = Main->StatusBar1->StatusLabel();
        const QLabel* field = Main->StatusBar1->StateField();
        QCOMPARE(label->font().pixelSize(), 15);
        QVERIFY(label->width() >= label->fontMetrics().horizontalAdvance(label->text()));
        QVERIFY(field->width() >= field->fontMetrics().horizontalAdvance(field->text()));
        QVERIFY(field->x() >= label->geometry().right());
    }

    // The texts a real watch paints, each whole beside the field, as each is set.
    void statusTextsOfAWatchAreWhole() {
        QStringList painted, crowded;
        Main->StatusBar1->OnChange = [&](const AnsiString& t) {
            const QLabel* label = Main->StatusBar1->StatusLabel();
            const QLabel* field = Main->StatusBar1->StateField();
            painted << ToQ(t);
            if (label->width() < label->fontMetrics().horizontalAdvance(ToQ(t)) ||
                !field->isVisibleTo(Main) || field->x() < label->geometry().right())
                crowded << ToQ(t);
        };
        QVERIFY(startWatch());
        irc->send(":hub.test 001 Pelmor :Welcome\r\n");
        irc->sendLinks("Pelmor", {"hub.test", "leaf1.test"});
        QVERIFY(irc->expectLine("LINKS", 5000));
        irc->sendLinks("Pelmor", {"hub.test"});
        QTRY_VERIFY_WITH_TIMEOUT(painted.count("Comparing...") == 2, 5000);
        for (const char* text :
             {"Connecting...", "Retrieving links list...", "Looking for splits...", "Comparing..."})
            QVERIFY2(painted.contains(QString::fromLatin1(text)), text);
        QCOMPARE(crowded, QStringList());
        QVERIFY(Main->StatusBar1->StateField()->toolTip().startsWith("Watching 127.0.0.1:"));
    }

    // Setup, type, Cancel, Setup: the typed texts are shown again, and an OK saves them.
    void setupShowsWhatWasTypedBeforeCancel() {
        const QString store = qEnvironmentVariable("XDG_CONFIG_HOME") + "/corvane/registry.reg";
        const auto forget = qScopeGuard([&] {
            delete Settings;
            Settings = nullptr;
            QFile::remove(store);
        });
        // Acts once the dialog, made at its first showing, is up.
        const auto setup = [](const std::function<void()>& act) {
            std::function<void()> whenShown = [&] {
                if (Settings && Settings->isVisible())
                    act();
                else
                    QTimer::singleShot(10, Main, whenShown);
            };
            QTimer::singleShot(0, Main, whenShown);
            QTest::mouseClick(Main->Button2, Qt::LeftButton);
        };
        setup([] {
            Settings->Edit1->setText("typed.example");
            Settings->Edit5->setText("Typed");
            QTest::mouseClick(Settings->BitBtn2, Qt::LeftButton);
        });
        QCOMPARE(ToQ(Server), QString("127.0.0.1"));
        QStringList shown;
        setup([&] {
            shown << Settings->Edit1->text() << Settings->Edit5->text();
            QTest::mouseClick(Settings->BitBtn1, Qt::LeftButton);
        });
        QCOMPARE(shown, (QStringList{"typed.example", "Typed"}));
        QCOMPARE(ToQ(Server), QString("typed.example"));
        QCOMPARE(ToQ(NickName), QString("Typed"));
        QVERIFY(corvane::testing::StoreHas("NickName"));
        QVERIFY(errors.isEmpty());
    }

    // Setup OK during a watch changes the store, not the watch: a lost connection is made
    // again to the server, port and nick the watch started with; Stop and Start use the new.
    void setupDuringAWatchIsForTheNextStart_data() {
        QTest::addColumn<QString>("server"); // empty: as it was
        QTest::addColumn<bool>("otherPort");
        QTest::addColumn<QString>("nick");
        QTest::newRow("port") << QString() << true << "Pelmor";
        QTest::newRow("server and port") << "irc.other.test" << true << "Pelmor";
        QTest::newRow("nick") << QString() << false << "Vandor";
    }
    void setupDuringAWatchIsForTheNextStart() {
        QFETCH(QString, server);
        QFETCH(bool, otherPort);
        QFETCH(QString, nick);
        // The other name stands for 127.0.0.1, whatever the host's files say.
        ws::SetResolver([](const std::string& name) -> std::uint32_t {
            return name == "irc.other.test" ? htonl(INADDR_LOOPBACK) : 0;
        });
        ScriptedIrcServer other;
        Settings = new TSettings(Main);
        const auto restore = qScopeGuard([] {
            delete Settings;
            Settings = nullptr;
            ws::SetResolver(nullptr);
        });
        ScriptedIrcServer& next = otherPort ? other : *irc;
        const QString nextServer = server.isEmpty() ? QString("127.0.0.1") : server;
        const QString old = "127.0.0.1:" + QString::number(irc->port());
        QVERIFY(startWatch());
        irc->send(":hub.test 001 Pelmor :Welcome\r\n");
        QTimer::singleShot(0, Settings, [&] {
            Settings->Edit1->setText(nextServer);
            Settings->Edit2->setText(QString::number(next.port()));
            Settings->Edit5->setText(nick);
            QTest::mouseClick(Settings->BitBtn1, Qt::LeftButton);
        });
        QTest::mouseClick(Main->Button2, Qt::LeftButton);
        QCOMPARE(ToQ(Server), nextServer);
        QCOMPARE(Port, next.port());
        QVERIFY(Main->StatusBar1->StateText() == FromQ("Watching " + old + " as Pelmor"));

        irc->closeClient();
        QVERIFY(irc->waitForClient(10000));
        const QByteArray host = QByteArray::fromStdString(LocalName());
        QVERIFY(irc->expectLine("USER Pelmor " + host + " " + host + " :Pelmor"));
        QVERIFY(irc->expectLine("NICK Pelmor"));
        irc->send(":hub.test 001 Pelmor :Welcome\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(ToQ(Main->StatusBar1->StateText()),
                                  "Watching " + old + " as Pelmor", 5000);
        QCOMPARE(other.connectionCount(), 0);
        QCOMPARE(corvane::testing::LinesStarting("Connection lost to "),
                 QStringList{"Connection lost to 127.0.0.1"});
        QTRY_COMPARE_WITH_TIMEOUT(corvane::testing::LinesStarting("Reconnected to "),
                                  QStringList{"Reconnected to 127.0.0.1"}, 5000);

        clickStart();
        QCOMPARE(caption(), QString("&Start"));
        clickStart();
        QVERIFY(next.waitForClient());
        QVERIFY(next.expectLine("USER Pelmor " + host + " " + host + " :Pelmor"));
        QVERIFY(next.expectLine("NICK " + nick.toLatin1()));
        QCOMPARE(ToQ(Main->StatusBar1->StateText()),
                 "Watching " + nextServer + ":" + QString::number(next.port()) + " as " + nick);
        QCOMPARE(caption(), QString("&Stop"));
        QVERIFY(errors.isEmpty());
    }

    // Size and place are the store's only when the window closes, and the next window opens
    // so; a place on no screen keeps the size but opens where the window was designed to.
    void placeIsKeptAcrossRuns_data() {
        QTest::addColumn<QPoint>("place");
        QTest::addColumn<QPoint>("reopened");
        // A place on the screen returns unchanged. For the place far outside, the designed
        // position 229, 103 is expected, while the size is restored in both rows.
        QTest::newRow("on the screen") << QPoint(40, 50) << QPoint(40, 50);
        QTest::newRow("on no screen") << QPoint(30000, 30000) << QPoint(229, 103);
    }
    void placeIsKeptAcrossRuns() {
        QFETCH(QPoint, place);
        QFETCH(QPoint, reopened);
        const QByteArray store = qgetenv("XDG_CONFIG_HOME") + "/corvane/registry.reg";
        // A file left by an earlier case would make the check below, that nothing is stored before
        // closing, fail.
        QFile::remove(QFile::decodeName(store));
        // The next cases open the window as designed.
        const auto forget = qScopeGuard([&] { QFile::remove(QFile::decodeName(store)); });
        Main->resize(420, 260);
        Main->move(place);
        // Moving a window can take effect later, so wait until the position is the one that is to
        // be stored.
        QTRY_COMPARE_WITH_TIMEOUT(Main->pos(), place, 2000);
        QVERIFY(!QFile::exists(QFile::decodeName(store)));
        // A QPointer turns null when its window is deleted, so it tells when the closing, and with
        // it the storing, is over.
        QPointer<TMain> window = Main;
        QTest::mouseClick(Main->Quit, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window.isNull(), 5000);
        QVERIFY(QFile::exists(QFile::decodeName(store)));

        // Opens a second window on the same server; cleanup() closes this one, as the first is
        // already gone.
        corvane::testing::OpenWindowOn(*irc, errors);
        QCOMPARE(Main->size(), QSize(420, 260));
        QCOMPARE(Main->pos(), reopened);
        // The values of the watch are not among the window's.
        QVERIFY(!corvane::testing::StoreHas("Server"));
        QVERIFY(errors.isEmpty());
    }

    // Quit during a running watch closes the connection without a parting line: after the close no
    // unread byte may be left at the server.
    void quitSendsNothing() {
        QVERIFY(startWatch());
        QPointer<TMain> window = Main;
        QTest::mouseClick(Main->Quit, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window.isNull(), 5000);
        QVERIFY(irc->waitForClientClosed());
        QVERIFY(irc->unreadBytes().isEmpty());
    }

    void thousandStartStopCyclesLeakNoDescriptor() {
        auto openDescriptors = [] {
            // Qt's shared worker threads (painting starts them) end after 30 s idle, with
            // descriptors of their own: they must not come or go between the two counts.
            QThreadPool::globalInstance()->waitForDone();
            // Each entry in this folder is one open descriptor of the process. The System filter
            // is needed because QDir otherwise leaves out entries for sockets, pipes and devices.
            return QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System).size();
        };
        // One cycle first, so that lazily made descriptors (the spare, Qt's own) exist.
        QVERIFY(startWatch());
        QTest::mouseClick(Main->Button1, Qt::LeftButton);
        QVERIFY(irc->waitForClientClosed());
        const int before = openDescriptors();
        for (int i = 0; i < 1000; ++i) {
            // A plain click and not startWatch(), so the stop below can come as soon as the client
            // is connected, before the login is done. Every second round also has a listing on the
            // way at that moment.
            QTest::mouseClick(Main->Button1, Qt::LeftButton);
            QVERIFY(irc->waitForClient());
            if (i % 2)
                irc->sendLinks("Pelmor", {"hub.test"});
            QTest::mouseClick(Main->Button1, Qt::LeftButton);
            // Waiting for the close keeps the rounds apart, so the final count does not include a
            // connection that is still ending.
            QVERIFY(irc->waitForClientClosed());
        }
        QCOMPARE(openDescriptors(), before);
        QVERIFY(errors.isEmpty());
    }

    // The state the tray shows, through a watch: not watching, watching, a split that lasts,
    // a lost connection. Offscreen there is no tray, and so no icon.
    void trayStateFollowsTheWatch() {
        using S = TMain::TTrayState;
        QVERIFY(!Main->Tray);
        QCOMPARE(Main->TrayState(), S::NotWatching);
        QVERIFY(startWatch());
        QCOMPARE(Main->TrayState(), S::Watching);
        irc->sendLinks("Pelmor", {"hub.test", "leaf1.test"});
        QTRY_VERIFY_WITH_TIMEOUT(Main->Previous() != nullptr, 5000);
        QVERIFY(irc->expectLine("LINKS", 5000));
        // leaf1 is missing from this listing, and the state stays Split until a listing names it
        // again. That happens in the next round, which brings back Watching without a restart.
        irc->sendLinks("Pelmor", {"hub.test"});
        QTRY_COMPARE_WITH_TIMEOUT(Main->TrayState(), S::Split, 5000);
        QVERIFY(irc->expectLine("LINKS", 5000));
        irc->sendLinks("Pelmor", {"hub.test", "leaf1.test"});
        QTRY_COMPARE_WITH_TIMEOUT(Main->TrayState(), S::Watching, 5000);
        irc->closeClient();
        QTRY_COMPARE_WITH_TIMEOUT(Main->TrayState(), S::Disconnected, 5000);
        QTest::mouseClick(Main->Button1, Qt::LeftButton);
        QCOMPARE(Main->TrayState(), S::NotWatching);
    }

    // The tray's marks, as the README's table names them: a dot over the icon's own orange
    // node in every state, so that only a lost connection reads as orange.
    void trayIconPerState_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("hueFrom"); // kGrey: no hue
        QTest::addColumn<int>("hueTo");
        using S = TMain::TTrayState;
        QTest::newRow("not watching: grey") << int(S::NotWatching) << kGrey << kGrey;
        QTest::newRow("watching: green") << int(S::Watching) << 90 << 150;
        QTest::newRow("a split: red") << int(S::Split) << -15 << 15;
        QTest::newRow("disconnected: orange") << int(S::Disconnected) << 25 << 45;
    }
    void trayIconPerState() {
        QFETCH(int, state);
        QFETCH(int, hueFrom);
        QFETCH(int, hueTo);
        const QImage image = TMain::StateIcon(TMain::TTrayState(state)).pixmap(48, 48).toImage();
        // The middle of the dot, and the icon's own node below and right of it.
        for (const QPoint at : {QPoint(36, 36), QPoint(40, 40)}) {
            const QColor c = image.pixelColor(at);
            if (hueFrom == kGrey) {
                QVERIFY2(c.hsvSaturation() < 40, qPrintable(c.name()));
                continue;
            }
            QVERIFY2(c.hsvSaturation() > 100, qPrintable(c.name()));
            int hue = c.hsvHue();
            if (hue > 180)
                hue -= 360;
            QVERIFY2(hue >= hueFrom && hue <= hueTo, qPrintable(c.name()));
        }
    }

    // A screen reader has a name for every part of the window a user can reach or read.
    void everyFieldHasAName() {
        const QList<QWidget*> parts = Main->findChildren<QWidget*>();
        int named = 0;
        for (QWidget* w : parts) {
            const bool field = w->focusPolicy() != Qt::NoFocus || qobject_cast<QLabel*>(w);
            if (!field || !w->isVisibleTo(Main) || qobject_cast<QScrollBar*>(w))
                continue;
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
            QVERIFY(a);
            QVERIFY2(!a->text(QAccessible::Name).isEmpty(), w->metaObject()->className());
            ++named;
        }
        QVERIFY(named >= 7); // the list, the four buttons, the two status fields
    }

    // The "&" in "&Start" makes Alt+S the button's shortcut. Qt gives shortcuts to the active
    // window only, so the test waits for that before it sends the key.
    void altSStarts() {
        Main->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(Main));
        QTest::keyClick(Main, Qt::Key_S, Qt::AltModifier);
        QVERIFY(irc->waitForClient());
        QCOMPARE(caption(), QString("&Stop"));
    }
};

QTEST_MAIN(tst_Main)
#include "tst_main.moc"
