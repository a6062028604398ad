// A hostile IRC server: floods, junk, resets. The program must not crash, must keep
// answering the user, must write only its own lines, and must not buffer without bound.

#include "core/uCorvane.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "net/winsock.h"
#include "support/main_window.h"
#include "support/scripted_irc_server.h"
#include "window/dialogs/uSettings.h"
#include "window/forms/forms.h"
#include "window/uMain.h"

#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <memory>

using namespace corvane;
using corvane::testing::ListLines;

// init gives each test a new window that is already watching the scripted server, and cleanup
// closes both. The tests then send raw bytes and judge the program by its list, its status bar,
// its baseline and the errors it reports.
class tst_Hostile : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ScriptedIrcServer> irc;
    QStringList errors;

    bool startWatch() { return corvane::testing::StartWatch(*irc); }

    // Clicks Stop from the event loop while the server goes on flooding: the click can only
    // be handled if the flood leaves the loop its turns.
    bool stopDuringFlood(const std::function<void()>& flood, int floodMs) {
        bool clicked = false;
        // Main is the timer's context object, so the click is dropped if the window is destroyed
        // first.
        QTimer::singleShot(floodMs, Main, [&] {
            QTest::mouseClick(Main->Button1, Qt::LeftButton);
            clicked = true;
        });
        QElapsedTimer t;
        t.start();
        // The 30 s limit ends the loop even when the click never gets its turn, and the result is
        // then false.
        while (!clicked && t.elapsed() < 30000) {
            flood();
            QCoreApplication::processEvents();
        }
        // A handled click is not enough: the button has to offer Start again and the watcher has
        // to be gone.
        return clicked && Main->Button1->text() == QString("&Start") && !Watcher;
    }

private slots:
    void initTestCase() { corvane::testing::StartWindowTests(); }

    void init() {
        corvane::testing::OpenFreshWindow(irc, errors);
        QVERIFY(startWatch());
    }

    void cleanup() { corvane::testing::CloseFreshWindow(irc); }

    void megabyteWithoutLineFeed() {
        irc->send(QByteArray(1 << 20, 'x'));
        // Ends the junk line, so that the first line of the listing is not taken as part of it.
        irc->send("\r\n");
        irc->sendLinks("Pelmor", {"hub.test", "leaf.test"});
        QTRY_VERIFY_WITH_TIMEOUT(Main->Previous() != nullptr, 10000);
        QCOMPARE(Main->Previous()->size(), std::size_t(2));
        // 1 << 20 is 1,048,576 bytes in one line; what is still held of it may not exceed
        // kMaxLine.
        QVERIFY(Watcher->PendingLineSize() <= TCorvane::kMaxLine);
        QVERIFY(ListLines().isEmpty());
        QVERIFY(errors.isEmpty());
    }

    void nulAndHighBytes() {
        // The length is given because the text holds NULs, at which a plain C string would end.
        // The four lines take 14 + 6 + 27 + 22 = 69 bytes, so any change to the text must change
        // the number too.
        const QByteArray junk("\x00\xff\xfe PING\x00 :x\r\n\x80\x81\x00\x00\r\n:h 364 Pelmor "
                              "le\x00\xff h :0 x\r\n:h 365 Pelmor * :End\r\n",
                              69);
        irc->send(junk);
        QTRY_VERIFY_WITH_TIMEOUT(Main->Previous() != nullptr, 5000);
        QCOMPARE(Main->Previous()->size(), std::size_t(1));
        QCOMPARE(Main->Previous()->front(), AnsiString("le\0\xff", 4));
        QVERIFY(ListLines().isEmpty());
        // A later listing without it reports it, bytes and all.
        QVERIFY(irc->expectLine("LINKS", 5000));
        // An empty listing still ends properly, so it is compared with the baseline and the odd
        // name counts as split.
        irc->sendLinks("Pelmor", {});
        QTRY_COMPARE_WITH_TIMEOUT(ListLines().size(), 1, 5000);
        // The list shows it as a host name: the NUL and the stray byte in their visible forms.
        QCOMPARE(ToQ(Main->ListBox1->Line(0)), QString("Split found : le<U+0000><U+DCFF>"));
        QVERIFY(errors.isEmpty());
    }

    void resetInTheMiddleOfAListing() {
        irc->sendLinks("Pelmor", {"a", "b"});
        QTRY_VERIFY_WITH_TIMEOUT(Main->Previous() != nullptr, 5000);
        QVERIFY(irc->expectLine("LINKS", 5000));
        // The second entry breaks off inside its line and no 365 follows. Had this part been
        // compared, b would be listed as split.
        irc->send(":h 364 Pelmor a h :0 x\r\n:h 364 Pel");
        irc->resetClient();
        QTRY_COMPARE_WITH_TIMEOUT(Main->StatusBar1->SimpleText(),
                                  AnsiString("Connection Closed - reconnecting in 2 s"), 5000);
        // An unfinished listing compares nothing.
        QCOMPARE(ListLines(), QStringList{"Connection lost to 127.0.0.1"});
        QVERIFY(errors.isEmpty());
        // Stop has to work during the wait for the reconnection as well.
        QTest::mouseClick(Main->Button1, Qt::LeftButton);
        QCOMPARE(Main->Button1->text(), QString("&Start"));
    }

    void closeRightAfterTheWelcome() {
        irc->send(":hub.test 001 Pelmor :Welcome to the test network\r\n");
        irc->closeClient();
        QTRY_COMPARE_WITH_TIMEOUT(Main->StatusBar1->SimpleText(),
                                  AnsiString("Connection Closed - reconnecting in 2 s"), 5000);
        QVERIFY(errors.isEmpty());
        QCOMPARE(ListLines(), QStringList{"Connection lost to 127.0.0.1"});
        QTest::mouseClick(Main->Button1, Qt::LeftButton);
        QVERIFY(!Watcher);
    }

    void linksForEver() {
        // A thousand 364 entries and no 365, so the listing never ends however often the chunk is
        // sent.
        QByteArray chunk;
        for (int i = 0; i < 1000; ++i)
            chunk +=
                ":hub.test 364 Pelmor leaf" + QByteArray::number(i) + ".test hub.test :1 x\r\n";
        qint64 sent = 0;
        QVERIFY(stopDuringFlood(
            [&] {
                // At most about 64 MiB is sent, and nothing more once Stop has closed the
                // connection.
                if (sent < (64 << 20) && irc->clientConnected()) {
                    irc->send(chunk);
                    sent += chunk.size();
                }
            },
            1500));
        // More than one chunk must have gone out, or the click was not tested against a lasting
        // flood.
        QVERIFY(sent > chunk.size());
        QVERIFY(ListLines().isEmpty());
        QVERIFY(errors.isEmpty());
    }

    void pingFlood() {
        QByteArray chunk;
        for (int i = 0; i < 200; ++i)
            chunk += "PING :flood\r\n";
        int rounds = 0;
        // Fetched now because Watcher is gone once Stop has been handled, while the flood function
        // still needs the number.
        const int fd = Watcher->Socket()->Sock();
        QVERIFY(stopDuringFlood(
            [&] {
                // At most 100 rounds of 200 lines, 20,000 PINGs in all, each asking for a reply.
                if (rounds < 100 && irc->clientConnected()) {
                    irc->send(chunk);
                    ++rounds;
                }
                QVERIFY(ws::QueuedBytes(fd) <= ws::kSendQueueLimit);
            },
            1500));
        // Every line in the list is a PONG the program wrote.
        const QStringList all = ListLines();
        // An empty list would let the loop below pass without checking a single line.
        QVERIFY(!all.isEmpty());
        for (const QString& l : all)
            QCOMPARE(l, QString("PONG :flood"));
        QVERIFY(errors.isEmpty());
    }
};

QTEST_MAIN(tst_Hostile)
#include "tst_hostile.moc"
