// The message list as a user reads it: the time of each line, selecting and copying lines,
// saving them, a view that follows new lines at its bottom and stays when scrolled up, and a
// list bounded in bytes as well as in lines.

#include "settings/settings_store.h"
#include "support/fake_notifications.h"
#include "support/main_window.h"
#include "support/scripted_irc_server.h"
#include "window/uMain.h"

#include <QAction>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>
#include <memory>

using namespace corvane;
using corvane::testing::ListLines;

namespace {

using Clicks = QList<QPair<int, int>>; // row, modifiers

const QString kTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

qint64 RssKiB() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpression rss(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
    return rss.match(QString::fromLatin1(f.readAll())).captured(1).toLongLong();
}

} // namespace

class tst_List : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ScriptedIrcServer> irc;
    QStringList errors;
    PrivateBus bus;
    FakeNotifications fake;

    static TListBox* List() { return Main->ListBox1; }
    static QScrollBar* Bar() { return List()->verticalScrollBar(); }
    static QModelIndex Row(int row) { return List()->model()->index(row, 0); }
    // The line at the top of the view.
    static QString Top() { return List()->indexAt(QPoint(0, 0)).data().toString(); }

    static void AddLines(int from, int to) {
        for (int i = from; i < to; ++i)
            List()->Add("line " + IntToStr(i));
        List()->Flush();
    }

    static void Click(int row, Qt::KeyboardModifiers modifiers) {
        QTest::mouseClick(List()->viewport(), Qt::LeftButton, modifiers,
                          List()->visualRect(Row(row)).center());
    }

    // Each line as it leaves the list, with the list's own time of it.
    static QString Timed(int index) {
        return List()->Time(index).toString(kTimeFormat) + " " + ToQ(List()->Line(index));
    }

private slots:
    void initTestCase() {
        SetApplicationTitle("xCorvane 1.0a");
        // The window's notifications go to the session bus: this test's own, with a fake.
        QVERIFY(bus.start());
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
        QVERIFY(bus.serve(fake));
    }

    void init() {
        corvane::testing::OpenFreshWindow(irc, errors);
        QVERIFY(QTest::qWaitForWindowExposed(Main));
    }

    void cleanup() {
        QThreadPool::globalInstance()->waitForDone();
        corvane::testing::CloseFreshWindow(irc);
        QVERIFY(errors.isEmpty());
    }

    // The tooltip of each line is its local time; the lines themselves keep their texts.
    void eachLineHasItsTime() {
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        List()->Add("Split found : leaf2.test.net");
        List()->Add("PONG :12345");
        List()->Add("Split found : \xe2\x80\xaeten.live");
        List()->Flush();
        const QDateTime after = QDateTime::currentDateTime().addSecs(1);
        QCOMPARE(ListLines(), (QStringList{"Split found : leaf2.test.net", "PONG :12345",
                                           "Split found : <U+202E>ten.live"}));
        for (int i = 0; i < 3; ++i) {
            const QString tip = Row(i).data(Qt::ToolTipRole).toString();
            QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")
                         .match(tip)
                         .hasMatch(),
                     qPrintable(tip));
            const QDateTime at = QDateTime::fromString(tip, kTimeFormat);
            QVERIFY2(at >= before.addMSecs(-before.time().msec()) && at <= after, qPrintable(tip));
            QCOMPARE(tip, List()->Time(i).toString(kTimeFormat));
            QCOMPARE(Row(i).data().toString(), ToQ(List()->Line(i)));
        }
    }

    // Clicks as a user selects lines, then Ctrl+C: the lines with their times, in the list's
    // order, one a line.
    void copySelectedLines_data() {
        QTest::addColumn<Clicks>("clicks");
        QTest::addColumn<bool>("all"); // then Ctrl+A
        QTest::addColumn<QList<int>>("copied");
        QTest::newRow("one line") << Clicks{{1, 0}} << false << QList<int>{1};
        QTest::newRow("Ctrl adds lines, in list order")
            << Clicks{{3, 0}, {0, int(Qt::ControlModifier)}} << false << QList<int>{0, 3};
        QTest::newRow("Ctrl takes one away")
            << Clicks{{0, 0}, {2, int(Qt::ShiftModifier)}, {1, int(Qt::ControlModifier)}} << false
            << QList<int>{0, 2};
        QTest::newRow("Shift selects a range")
            << Clicks{{1, 0}, {3, int(Qt::ShiftModifier)}} << false << QList<int>{1, 2, 3};
        QTest::newRow("Ctrl+A selects all") << Clicks{{2, 0}} << true << QList<int>{0, 1, 2, 3, 4};
    }

    void copySelectedLines() {
        QFETCH(Clicks, clicks);
        QFETCH(bool, all);
        QFETCH(QList<int>, copied);
        List()->Add("Identd request from 127.0.0.1");
        List()->Add("Replied 1, 2 : USERID : UNIX : PELMOR");
        List()->Add("Split found : leaf1.test.net");
        List()->Add("Split found : \xe2\x80\xaeten.live");
        List()->Add("Split over : leaf1.test.net after 10 s");
        List()->Flush();
        QGuiApplication::clipboard()->clear();
        for (const auto& [row, modifiers] : clicks)
            Click(row, Qt::KeyboardModifiers(modifiers));
        List()->setFocus();
        if (all)
            QTest::keyClick(List(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(List(), Qt::Key_C, Qt::ControlModifier);
        QStringList expected;
        for (int row : copied)
            expected << Timed(row);
        QCOMPARE(QGuiApplication::clipboard()->text(), expected.join('\n'));
    }

    // Save log... writes every line in the copied form, each ended by a line feed; a file that
    // cannot be written is reported and nothing half written is left.
    void saveLog_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("saved");
        QTest::newRow("a new file") << "corvane.log" << true;
        QTest::newRow("a folder that does not exist") << "missing/corvane.log" << false;
    }

    void saveLog() {
        QFETCH(QString, name);
        QFETCH(bool, saved);
        QTemporaryDir dir;
        const QString file = dir.filePath(name);
        List()->Add("Split found : leaf1.test.net");
        List()->Add(AnsiString(600, 'y'));
        List()->Add("Split over : leaf1.test.net after 10 s");
        try {
            List()->SaveTo(file);
            QVERIFY(saved);
        } catch (const Exception& e) {
            QVERIFY2(!saved, e.Message().c_str());
            QVERIFY(ToQ(e.Message()).startsWith("Could not save the log to " + file + ": "));
        }
        QFile f(file);
        QCOMPARE(f.exists(), saved);
        if (!saved)
            return;
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(f.readAll()),
                 Timed(0) + "\n" + Timed(1) + "\n" + Timed(2) + "\n");
        QCOMPARE(Timed(1).size(), 20 + 600);
    }

    // The context menu: its entries, enabled by what there is; Clear empties the list.
    void contextMenu() {
        QStringList entries;
        QStringList enabled;
        const auto open = [&](const QString& choose) {
            entries.clear();
            enabled.clear();
            QTimer::singleShot(50, this, [&, choose] {
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (!menu)
                    return;
                QAction* chosen = nullptr;
                for (QAction* a : menu->actions()) {
                    if (a->isSeparator())
                        continue;
                    entries << a->text();
                    if (a->isEnabled())
                        enabled << a->text();
                    if (a->text() == choose)
                        chosen = a;
                }
                if (chosen)
                    menu->setActiveAction(chosen);
                if (chosen)
                    QTest::keyClick(menu, Qt::Key_Return);
                else
                    menu->close();
            });
            const QPoint at = List()->viewport()->rect().center();
            QContextMenuEvent event(QContextMenuEvent::Mouse, at,
                                    List()->viewport()->mapToGlobal(at));
            QCoreApplication::sendEvent(List()->viewport(), &event);
        };
        open({});
        const QStringList all{"&Copy",  "Select &all", "&Save log...",
                              "C&lear", "&History",    "Network &map"};
        QCOMPARE(entries, all);
        QCOMPARE(enabled, (QStringList{"&History", "Network &map"}));
        // What the menu showed disabled still works from the keys once there is something.
        AddLines(0, 2);
        List()->setCurrentRow(1);
        List()->setFocus();
        QTest::keyClick(List(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), Timed(1));
        List()->Clear();

        AddLines(0, 3);
        List()->setCurrentRow(1);
        open("C&lear");
        QCOMPARE(entries, all);
        QCOMPARE(enabled, all);
        QCOMPARE(List()->Count(), 0);
        QCOMPARE(List()->model()->rowCount(), 0);
        QCOMPARE(List()->Bytes(), 0);
        QCOMPARE(Main->HistoryAction->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_H));
        QVERIFY(Main->actions().contains(Main->HistoryAction));
    }

    // Steps on a shown list: fill N (lines, then caught up) | up ROW (the user scrolls to ROW)
    // | bottom (the user scrolls down) | add N | self (a line that selects itself). After them,
    // whether the view is at its bottom, and the line at its top.
    void followsAtTheBottom_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("atBottom");
        QTest::addColumn<QString>("top"); // empty: whatever the bottom shows
        QTest::newRow("at the bottom it follows")
            << QStringList{"fill 200", "add 50"} << true << "";
        QTest::newRow("scrolled up it stays")
            << QStringList{"fill 200", "up 10", "add 50"} << false << "line 10";
        QTest::newRow("scrolled to the top it stays")
            << QStringList{"fill 200", "up 0", "add 50", "add 50"} << false << "line 0";
        QTest::newRow("scrolled up while the oldest go, its top line stays")
            << QStringList{"fill 10000", "up 5000", "add 300"} << false << "line 5000";
        QTest::newRow("a line that selects itself leaves the view where it is")
            << QStringList{"fill 200", "up 20", "self", "add 5", "self"} << false << "line 20";
        QTest::newRow("back at the bottom it follows again")
            << QStringList{"fill 200", "up 10", "add 50", "bottom", "add 50"} << true << "";
        QTest::newRow("a resize keeps it at the bottom")
            << QStringList{"fill 200", "shrink", "add 5"} << true << "";
    }

    void followsAtTheBottom() {
        QFETCH(QStringList, steps);
        QFETCH(bool, atBottom);
        QFETCH(QString, top);
        int n = 0;
        int selected = -1;
        for (const QString& step : steps) {
            const QString verb = step.section(' ', 0, 0);
            const int arg = step.section(' ', 1).toInt();
            if (verb == "fill" || verb == "add") {
                AddLines(n, n + arg);
                n += arg;
            } else if (verb == "up") {
                List()->scrollTo(Row(arg), QAbstractItemView::PositionAtTop);
                QCOMPARE(Top(), "line " + QString::number(arg));
            } else if (verb == "bottom") {
                Bar()->triggerAction(QAbstractSlider::SliderToMaximum);
            } else if (verb == "self") {
                List()->Add("PONG :" + IntToStr(n++));
                List()->SelectLast();
                List()->Flush();
                selected = List()->Count() - 1;
            } else if (verb == "shrink") {
                Main->resize(Main->width(), Main->height() - 40);
            }
            QApplication::processEvents();
        }
        QVERIFY(Bar()->maximum() > 0);
        QCOMPARE(Bar()->value() == Bar()->maximum(), atBottom);
        QCOMPARE(List()->Following(), atBottom);
        if (!top.isEmpty())
            QCOMPARE(Top(), top);
        if (atBottom) {
            const QRect last = List()->visualRect(Row(List()->model()->rowCount() - 1));
            QVERIFY(List()->viewport()->rect().contains(last));
        }
        // The selection: only lines that select themselves move it.
        QCOMPARE(List()->currentRow(), selected);
    }

    // The window's comparison: one notification for its splits, none with Notify 0; the
    // lines are listed all the same.
    void splitsNotifyOnce_data() {
        QTest::addColumn<bool>("notify");
        QTest::newRow("Notify 1") << true;
        QTest::newRow("Notify 0") << false;
    }

    void splitsNotifyOnce() {
        QFETCH(bool, notify);
        Notify = notify;
        const auto restore = qScopeGuard([] { Notify = true; });
        // The notifications name the network the watch runs on.
        QVERIFY(corvane::testing::StartWatch(*irc));
        fake.calls.clear();
        TStringList first{"hub.test", "leaf1.test", "leaf2.test"};
        TStringList second{"hub.test"};
        TStringList third{"hub.test", "sentinel.test"};
        TStringList fourth{"hub.test"};
        Main->LinksReceived(first);
        Main->LinksReceived(second);
        Notify = true;
        Main->LinksReceived(third);
        Main->LinksReceived(fourth);
        QTRY_VERIFY_WITH_TIMEOUT(
            !fake.calls.isEmpty() && fake.calls.last().Body.endsWith("sentinel.test"), 5000);
        QStringList expected;
        if (notify)
            expected << "Net split | 2 servers split from 127.0.0.1: leaf1.test, leaf2.test";
        // The server new to the network is one notification of its own.
        expected << "Server linked | sentinel.test joined 127.0.0.1"
                 << "Net split | 1 server split from 127.0.0.1: sentinel.test";
        QCOMPARE(fake.bodies(), expected);
        QCOMPARE(ListLines().filter("Split found"),
                 (QStringList{"Split found : leaf1.test", "Split found : leaf2.test",
                              "Split found : sentinel.test"}));
    }

    // Long lines from a peer: the list keeps at most its bytes, the newest whole; a line past
    // the shown length is cut with an ellipsis on screen and copied whole.
    void boundedInBytes() {
        const qint64 rssBefore = RssKiB();
        const int total = 20000;
        const int length = 64 * 1024;
        for (int i = 0; i < total; ++i) {
            QByteArray text = QByteArray::number(i) + " ";
            text += QByteArray(length - text.size(), 'x');
            List()->Add(text.toStdString());
            if (i % 1000 == 0)
                QApplication::processEvents();
        }
        List()->Flush();
        QApplication::processEvents();
        const qint64 lineBytes = qint64(length) * 2;
        QVERIFY(List()->Bytes() <= TListBox::kMaxBytes);
        QCOMPARE(qint64(List()->Count()), TListBox::kMaxBytes / lineBytes);
        QCOMPARE(qint64(List()->Bytes()), List()->Count() * lineBytes);
        for (int i = 0; i < List()->Count(); ++i)
            QVERIFY(List()->Line(i).starts_with(std::to_string(total - List()->Count() + i) + " "));
        // Far less than the 2.5 GiB that went through, whatever the allocator keeps.
        if (rssBefore > 0)
            QVERIFY2(RssKiB() - rssBefore < 512 * 1024, qPrintable(QString::number(RssKiB())));

        const int last = List()->Count() - 1;
        const QString shown = Row(last).data().toString();
        QCOMPARE(shown.size(), TListBox::kMaxShown + 1);
        QVERIFY(shown.endsWith(QChar(0x2026)));
        QCOMPARE(shown.chopped(1), ToQ(List()->Line(last)).left(TListBox::kMaxShown));
        List()->setCurrentRow(last);
        List()->CopySelection();
        QCOMPARE(QGuiApplication::clipboard()->text(), Timed(last));
        QCOMPARE(QGuiApplication::clipboard()->text().size(), 20 + length);
    }

    // A line of exactly the shown length is whole; one char more is cut; a cut never splits a
    // character that takes two UTF-16 units.
    void cutAtTheShownLength_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("shown");
        const QString full(TListBox::kMaxShown, 'a');
        QTest::newRow("exactly the length") << full << full;
        QTest::newRow("one more") << full + "b" << full + QChar(0x2026);
        const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80");
        QTest::newRow("a pair across the cut")
            << QString(TListBox::kMaxShown - 1, 'a') + emoji + "b"
            << QString(TListBox::kMaxShown - 1, 'a') + QChar(0x2026);
    }

    void cutAtTheShownLength() {
        QFETCH(QString, line);
        QFETCH(QString, shown);
        List()->Add(FromQ(line));
        List()->Flush();
        QCOMPARE(Row(0).data().toString(), shown);
        QCOMPARE(List()->Shown(0), shown);
        QCOMPARE(ToQ(List()->Line(0)), line);
    }
};

QTEST_MAIN(tst_List)
#include "tst_list.moc"
