// The headless mode's own steps: the time stamp, the line forms, the command line, the words
// of a hook's command and the hooks' queue.

#include "core/detector.h"
#include "core/watch_hub.h"
#include "headless/cmdline.h"
#include "headless/headless.h"
#include "headless/hooks.h"
#include "platform/report.h"
#include "support/long_listing.h"
#include "support/loop_gaps.h"
#include "support/sanitized.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>
#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

using namespace corvane;

// These tests drive the headless mode through its public pieces and look at what comes out. Output
// tests hand a writer a pipe, a file or /dev/null and mostly read the bytes back after its scope
// has ended, because the destructor is what writes out the rest. Hook tests run real shell
// commands and spin the event loop until the runner counts no running hook, then compare files,
// output lines and reports. The tests share no fields, so each builds its own temporary folder,
// descriptors and runner.
Q_DECLARE_METATYPE(corvane::TWatchLine)

namespace {

// The lines of a file, each without its line feed.
QByteArrayList FileLines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // The text after the last line feed is cut off as well: "a\nb\n" splits into "a", "b" and "",
    // and the empty piece goes. A line still being written, with no line feed yet, is therefore
    // not returned, which lets a caller poll a file until a whole line is there. An empty file
    // gives an empty list.
    QByteArrayList lines = f.readAll().split('\n');
    lines.removeLast();
    return lines;
}

// Whether a process is gone, or a zombie its parent has not reaped.
bool Gone(pid_t pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    // A process that has ended and been reaped has no entry under /proc, so a failed open is the
    // usual sign that it is gone.
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The program's name stands in parentheses and may itself hold spaces or a ")", so the state
    // letter is looked for after the last one: ") Z" puts it two characters on. Text without any
    // ")" counts as gone, which covers a process that vanished between the open and the read.
    const qsizetype end = text.lastIndexOf(')');
    return end < 0 || text.mid(end + 2, 1) == "Z";
}

} // namespace

// QtTest runs each private slot as a test, and a slot whose name ends in _data fills the rows for
// the one it is named after, which then runs once per row. A failed QVERIFY or QCOMPARE returns
// from the slot at once, so cleanup that later tests depend on has to come before the checks.
// Columns are fetched by name and type, so both must match between the two slots.
class tst_Headless : public QObject {
    Q_OBJECT

private slots:
    void isoTime_data() {
        QTest::addColumn<int>("offset");
        QTest::addColumn<QString>("text");
        QTest::newRow("east") << 3600 << "2026-12-22T10:31:07+01:00";
        // The offset is in seconds east of UTC, so nine and a half hours west is -(32400 + 1800) =
        // -34200 and must be written as -09:30, the sign covering the minutes too.
        QTest::newRow("west, half hours") << -(9 * 3600 + 1800) << "2026-12-22T10:31:07-09:30";
        QTest::newRow("UTC is an offset, not Z") << 0 << "2026-12-22T10:31:07+00:00";
    }
    void isoTime() {
        QFETCH(int, offset);
        QFETCH(QString, text);
        const QDateTime t(QDate(2026, 12, 22), QTime(10, 31, 7), QTimeZone(offset));
        QCOMPARE(IsoTime(t), text);
        // Reading the text back must give the same instant, so an offset with the wrong sign would
        // fail here even if the text looked right.
        QCOMPARE(QDateTime::fromString(text, Qt::ISODate), t);
    }

    // The output's own clock, which looks the zone up only when its offset may change,
    // writes what IsoTime writes.
    void outputClock_data() {
        QTest::addColumn<QByteArray>("zone");
        // In a TZ string the sign runs the other way from ISO 8601: XYZ+03:30 lies west of
        // Greenwich and is written as -03:30, while CET-1 lies east.
        QTest::newRow("west, half hours") << QByteArray("XYZ+03:30");
        QTest::newRow("UTC") << QByteArray("UTC0");
        QTest::newRow("east, with summer time") << QByteArray("CET-1CEST,M3.5.0,M10.5.0/3");
    }
    void outputClock() {
        QFETCH(QByteArray, zone);
        // The zone belongs to the whole process. It is put back before the final check, since a
        // failing check leaves the function and later tests would run in the wrong zone.
        const QByteArray saved = qgetenv("TZ");
        qputenv("TZ", zone);
        ::tzset();
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        bool same = false;
        QString ours, theirs;
        {
            // The output is created after tzset, so that its clock starts out in the row's zone,
            // and its scope ends before the descriptor it writes to is closed.
            THeadlessOutput out(false, false, null, null);
            // Read on both sides of the same second; a tick between them tries again.
            for (int attempt = 0; attempt < 3 && !same; ++attempt) {
                const QString before = IsoTime(QDateTime::currentDateTime());
                ours = ToQ(out.Now());
                theirs = IsoTime(QDateTime::currentDateTime());
                // Equal stamps before and after prove that no second passed while the output's
                // clock was read. Without that condition a reading at 07 compared with one at 08
                // would look like a wrong clock.
                same = ours == theirs && before == theirs;
            }
        }
        ::close(null);
        qputenv("TZ", saved);
        ::tzset();
        QVERIFY2(same, qPrintable(ours + " / " + theirs));
    }

    void jsonForm_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("split");
        QTest::newRow("plain split") << QByteArray("leaf2.test.net") << true;
        QTest::newRow("quotes and backslashes") << QByteArray("a\"b\\c") << true;
        // The literal holds seven bytes, and the length of 8 takes in its terminating zero, so the
        // name also carries a NUL. Without an explicit length the array would stop short of it.
        QTest::newRow("control bytes") << QByteArray("a\tb\rc\x01\x7f", 8) << true;
        QTest::newRow("UTF-8") << QByteArray("f\xc3\xbcr.\xe2\x80\xae.net") << true;
        QTest::newRow("no server") << QByteArray("PONG :1") << false;
    }
    // Whatever the name holds, the line is one JSON object that gives the name back.
    void jsonForm() {
        QFETCH(QByteArray, text);
        QFETCH(bool, split);
        const AnsiString name = text.toStdString();
        // A null server pointer leaves the "server" key out altogether, which is different from an
        // empty name; the last row checks that through contains.
        const AnsiString line = THeadlessOutput::JsonForm(
            "2026-12-22T10:31:07+01:00", "split", "Split found : " + name, split ? &name : nullptr);
        // JsonForm returns the object without a line feed, and none may come from the name either,
        // because a reader takes one object per line.
        QVERIFY(line.find('\n') == AnsiString::npos);
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        QVERIFY2(error.error == QJsonParseError::NoError, line.c_str());
        const QJsonObject o = doc.object();
        QCOMPARE(o.value("time").toString(), QString("2026-12-22T10:31:07+01:00"));
        QCOMPARE(o.value("kind").toString(), QString("split"));
        QCOMPARE(o.value("text").toString(), "Split found : " + QString::fromUtf8(text));
        QCOMPARE(o.contains("server"), split);
        if (split)
            QCOMPARE(o.value("server").toString(), QString::fromUtf8(text));
    }

    // Peer text in the text form cannot drive the terminal; other characters stay as sent.
    void textFormShowsControls_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("ESC clearing the screen")
            << QByteArray("Server: \x1b[2J") << QByteArray("Server: <U+001B>[2J");
        QTest::newRow("VT and FF") << QByteArray("a\x0b\x0c") << QByteArray("a<U+000B><U+000C>");
        // The two bytes c2 9b are valid UTF-8 for U+009B, a control character that terminals may
        // take as the start of a sequence, just like ESC followed by "[".
        QTest::newRow("DEL and C1 CSI")
            << QByteArray("a\x7f\xc2\x9b") << QByteArray("a<U+007F><U+009B>");
        QTest::newRow("NEL, LSEP and PSEP") << QByteArray("a\xc2\x85 b\xe2\x80\xa8 c\xe2\x80\xa9")
                                            << QByteArray("a<U+0085> b<U+2028> c<U+2029>");
        // A byte that is not valid UTF-8 is shown as U+DC00 plus its value: 9b becomes U+DC9B.
        // That keeps it apart from the properly encoded U+009B in the row above.
        QTest::newRow("a stray byte") << QByteArray("a\x9b[2J") << QByteArray("a<U+DC9B>[2J");
        QTest::newRow("letters kept") << QByteArray("caf\xc3\xa9 \xd0\xbb\xd0\xb8\xd1\x81")
                                      << QByteArray("caf\xc3\xa9 \xd0\xbb\xd0\xb8\xd1\x81");
        // As the window shows them: an override or an isolate would turn the line around.
        QTest::newRow("bidi controls") << QByteArray("Error: \xe2\x80\xaegnp.exe \xe2\x81\xa6x")
                                       << QByteArray("Error: <U+202E>gnp.exe <U+2066>x");
    }
    void textFormShowsControls() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, shown);
        QCOMPARE(QByteArray::fromStdString(
                     THeadlessOutput::TextForm("2026-12-22T10:31:07+01:00", text.toStdString())),
                 "2026-12-22T10:31:07+01:00 " + shown);
    }

    // A server name that could pass for another: the text form shows it as a host name, the
    // JSON form carries its exact bytes, and a hook gets them where it can.
    void namesThatPassForOthers_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("text");     // in the text form
        QTest::addColumn<QByteArray>("json");     // the JSON string of "server", quotes included
        QTest::addColumn<QByteArray>("hex");      // "server_hex", when there is one
        QTest::addColumn<QByteArray>("hookGets"); // its argument and CORVANE_SERVER
        // For names whose bytes are valid UTF-8 without ASCII control bytes, only the text form
        // differs. The JSON string holds the name unescaped, no hex key is needed, and the hook
        // gets the same bytes; the shown text also serves as the row's name.
        const auto exact = [](const QByteArray& name, const QByteArray& text) {
            QTest::newRow(text.constData())
                << name << text << "\"" + name + "\"" << QByteArray() << name;
        };
        exact("leaf1\xcd\x8f.test.net", "leaf1<U+034F>.test.net");
        exact("leaf1.test\xef\xb8\x8f.net", "leaf1.test<U+FE0F>.net");
        exact("leaf1.\xe1\x9e\xb4test.net", "leaf1.<U+17B4>test.net");
        // The literal is split in two because "a" and "f" are hexadecimal digits and would
        // otherwise be read as part of the \xb5 escape. The second letter is the Cyrillic U+0435,
        // which looks like a Latin "e".
        exact("l\xd0\xb5"
              "af1.test.net",
              "l<U+0435>af1.test.net");
        exact("\xe2\x80\xaeten.evil", "<U+202E>ten.evil");
        exact("a\xc2\x85.net", "a<U+0085>.net");
        QTest::newRow("ESC") << QByteArray("a\x1b[2J") << QByteArray("a<U+001B>[2J")
                             << QByteArray("\"a\\u001b[2J\"") << QByteArray()
                             << QByteArray("a\x1b[2J");
        QTest::newRow("NUL") << QByteArray("le\0af", 5) << QByteArray("le<U+0000>af")
                             << QByteArray("\"le\\u0000af\"") << QByteArray()
                             << QByteArray("le<U+0000>af");
        // A JSON string cannot hold bytes that are not UTF-8, so each becomes U+FFFD, and ff and
        // fe could no longer be told apart. The hex key keeps the exact bytes: 6c 65 for "le",
        // then ff fe.
        QTest::newRow("invalid bytes")
            << QByteArray("le\xff\xfe") << QByteArray("le<U+DCFF><U+DCFE>")
            << QByteArray("\"le\xef\xbf\xbd\xef\xbf\xbd\"") << QByteArray("6c65fffe")
            << QByteArray("le<U+DCFF><U+DCFE>");
    }
    void namesThatPassForOthers() {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, hex);
        QFETCH(QByteArray, hookGets);
        const AnsiString bytes = name.toStdString();
        const TWatchLine line = TWatchLine::SplitFound(bytes);

        for (const bool asJson : {false, true}) {
            int fds[2];
            QCOMPARE(::pipe(fds), 0);
            {
                // Both streams go to the same pipe, so a stray line on standard error would show
                // up in the count below. The scope's end flushes the queue, and closing the write
                // end afterwards lets readAll reach the end of the data instead of waiting.
                THeadlessOutput out(asJson, false, fds[1], fds[1]);
                out.Line(line);
            } // written out by now
            ::close(fds[1]);
            QFile pipe;
            QVERIFY(pipe.open(fds[0], QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
            const QByteArray written = pipe.readAll();
            // One line feed in all: whatever the name holds, it cannot make a second line.
            QCOMPARE(written.count('\n'), 1);
            if (!asJson) {
                // The line starts with the current time, which the test cannot know, so only the
                // part from the space before the text on is compared.
                QVERIFY2(written.endsWith(" Split found : " + text + "\n"), written.constData());
                continue;
            }
            const QJsonObject o = QJsonDocument::fromJson(written).object();
            QCOMPARE(o.value("server").toString(), QString::fromUtf8(name));
            QVERIFY2(written.contains(", \"server\": " + json), written.constData());
            // The hex key appears only where the string has lost something, so a reader can take
            // its presence as the sign that "server" is not exact.
            QCOMPARE(o.contains("server_hex"), !hex.isEmpty());
            QCOMPARE(o.value("server_hex").toString().toLatin1(), hex);
            if (!hex.isEmpty())
                QCOMPARE(QByteArray::fromHex(hex), name);
        }

        // The hook's lines and its runner's reports name the server as the split line does in
        // the text form, and as the hook got it in the JSON form.
        for (const bool asJson : {false, true}) {
            QTemporaryDir dir;
            const QString got = dir.filePath("got");
            int fds[2];
            QCOMPARE(::pipe(fds), 0);
            QByteArrayList reports;
            {
                THeadlessOutput out(asJson, false, fds[1], fds[1]);
                // With sh -c, the first word after the script becomes $0 and the next one $1. The
                // output path is given as $0 and the runner appends the server's name as $1. The
                // script then says one line and exits with 3, so that a single run exercises the
                // file, the output callback and the report.
                THookRunner hooks(
                    {"sh", "-c",
                     "printf '%s|%s' \"$1\" \"$CORVANE_SERVER\" > \"$0\"; "
                     "echo said; exit 3",
                     got},
                    [&](const AnsiString& t) { reports << QByteArray::fromStdString(t); });
                // This switch makes the runner's reports use the visible form of the name, to
                // match the split line in the text form. In the JSON form the report has the name
                // as the hook received it.
                hooks.VisibleNames = !asJson;
                hooks.OnOutput = [&](const AnsiString& server, const AnsiString& t) {
                    out.Hook(server, t);
                };
                hooks.Run(bytes, "t", "net");
                QTRY_COMPARE_WITH_TIMEOUT(hooks.RunningCount(), std::size_t(0), 10000);
            }
            ::close(fds[1]);
            QFile f(got);
            QVERIFY(f.open(QIODevice::ReadOnly));
            // The argument and the environment variable must agree, byte for byte, with what the
            // row says a hook can be given.
            QCOMPARE(f.readAll(), hookGets + "|" + hookGets);
            QCOMPARE(reports, QByteArrayList{"hook sh for " + (asJson ? hookGets : text) +
                                             " exited with code 3"});
            QFile pipe;
            QVERIFY(pipe.open(fds[0], QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
            const QByteArray written = pipe.readAll();
            QCOMPARE(written.count('\n'), 1);
            if (!asJson) {
                QVERIFY2(written.endsWith(" hook for " + text + ": said\n"), written.constData());
                continue;
            }
            const QJsonObject o = QJsonDocument::fromJson(written).object();
            QCOMPARE(o.value("text").toString(), QString("said"));
            // For a name with a NUL or invalid bytes this is the visible form, since the hook's
            // line carries what the hook was given. The split line's own "server" is made from the
            // raw name instead.
            QCOMPARE(o.value("server").toString(), QString::fromUtf8(hookGets));
        }
    }

    // Standard output and error on one pipe (2>&1, the journal) whose reader is behind: a
    // line of either stream never lands inside a line of the other. (A line longer than a
    // pipe's atomic write is written in parts, and may still be cut.)
    void sharedPipeKeepsLinesWhole_data() {
        QTest::addColumn<int>("length"); // of an output line, its line feed included
        QTest::newRow("short lines") << 100;
        QTest::newRow("longer lines") << 333;
        QTest::newRow("a line as long as the chunk") << int(PIPE_BUF);
    }
    void sharedPipeKeepsLinesWhole() {
        QFETCH(int, length);
        int fds[2];
        QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
        // One page: the writer finds the pipe full after each chunk.
        QVERIFY(::fcntl(fds[1], F_SETPIPE_SZ, 4096) > 0);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        QByteArray read;
        // Only the reading end is non-blocking, so the loop stops when the pipe is empty for now
        // as well as at its end. Without that flag the read would wait for data that this same
        // thread has yet to write.
        const auto drain = [&] {
            char buf[65536];
            ssize_t n;
            while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
                read.append(buf, n);
        };
        const QByteArray outLine = QByteArray(length - 1, 'o') + '\n';
        const QByteArray errLine = "e error\n";
        // Enough lines for at least three pipe-sized chunks, whatever their length. With a
        // PIPE_BUF of 4096, lines of 100 bytes give 12288 / 100 + 3 = 125, and lines of 4096 give
        // 3 + 3 = 6.
        const int lines = 3 * int(PIPE_BUF) / length + 3;
        {
            // Two separate queues on one descriptor, as when both streams are redirected to the
            // same place. Neither knows where the other stopped, so each has to end what it writes
            // at a line's end.
            TOutputQueue out(fds[1], {});
            TOutputQueue err(fds[1], {});
            for (int i = 0; i < lines; ++i)
                out.Append(outLine.toStdString());
            // Each turn: one chunk of standard output, the reader takes it, a line of
            // standard error goes in between.
            for (int turn = 0; turn < 4 * lines && out.Queued() > 0; ++turn) {
                out.Flush();
                drain();
                err.Append(errLine.toStdString());
                err.Flush();
                drain();
            }
            QCOMPARE(out.Queued(), std::size_t(0));
            QCOMPARE(err.Queued(), std::size_t(0));
        }
        ::close(fds[1]);
        drain();
        ::close(fds[0]);
        // The final line feed is checked first because the next line cuts it off; otherwise the
        // split would leave an empty piece that matches neither kind of line.
        QVERIFY(read.endsWith('\n'));
        const QByteArrayList got = read.chopped(1).split('\n');
        int outs = 0;
        for (const QByteArray& l : got) {
            QVERIFY2(l + '\n' == outLine || l + '\n' == errLine, l.left(80).constData());
            outs += l + '\n' == outLine;
        }
        // Lines in one piece are not enough: this also shows that none of the output lines was
        // lost or written twice.
        QCOMPARE(outs, lines);
    }

    // A reader that does not keep up: the watch never waits for it, drops what does not fit
    // the queue, and says how many once the reader takes lines again, in order with the rest.
    void slowReaderLosesLinesNotTheLoop() {
        int fds[2];
        QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
        const int pipeSize = ::fcntl(fds[1], F_GETPIPE_SZ);
        QByteArray read;
        {
            THeadlessOutput out(false, false, fds[1], fds[1]);
            const AnsiString text(200, 'x');
            // The count is chosen to overfill the queue and the pipe together. Each line has 200
            // x's plus a time, a number and a line feed, so dividing both capacities by 200
            // already gives more bytes than fit, and 100 more lines are added on top.
            const int lines = int(TOutputQueue::kLimit / 200) + pipeSize / 200 + 100;
            QElapsedTimer clock;
            clock.start();
            for (int i = 0; i < lines; ++i) {
                out.Line(TWatchLine::Pong(std::to_string(i) + " " + text));
                // The event loop turns once per line, so the queue gets its chance to write
                // whatever the pipe will still take.
                QCoreApplication::processEvents();
            }
            QVERIFY2(clock.elapsed() < 5000, "the writer waited for the reader");
            QVERIFY(out.Out().Dropped() > 0);
            QVERIFY(out.Out().Queued() <= TOutputQueue::kLimit);
            // Taken before anything is read. No line is added until the queue is empty again, so
            // this is the number that the notice has to give.
            const unsigned long dropped = out.Out().Dropped();

            // The reader comes back: the queue empties, and the next line follows the notice.
            const auto drain = [&] {
                char buf[65536];
                ssize_t n;
                while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
                    read.append(buf, n);
            };
            ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
            // The macro evaluates its expression again and again with the event loop running in
            // between, so the comma expression reads the pipe first and then looks at the queue.
            // The outer parentheses keep the comma from splitting the macro's argument.
            QTRY_VERIFY_WITH_TIMEOUT((drain(), out.Out().Queued() == 0), 10000);
            out.Line(TWatchLine::Pong("after"));
            QTRY_VERIFY_WITH_TIMEOUT((drain(), read.endsWith(" after\n")), 10000);
            const QByteArrayList got = read.split('\n');
            // The text ends with a line feed, so the last piece is empty, the one before it is the
            // "after" line, and the third from the end is the notice.
            QVERIFY2(got[got.size() - 3].endsWith(
                         " " + QByteArray::fromStdString(THeadlessOutput::DroppedText(dropped))),
                     got[got.size() - 3].constData());
            // What came through is whole and in order.
            int last = -1;
            // This covers the lines before the notice. Each is the time, the number and the 200
            // x's, so three words; a line cut or joined by a drop would break one of these counts.
            // The numbers may have gaps where lines were dropped but must keep rising.
            for (qsizetype i = 0; i + 3 < got.size(); ++i) {
                const QByteArrayList parts = got[i].split(' ');
                QCOMPARE(parts.size(), 3);
                QCOMPARE(parts[2].size(), 200);
                QVERIFY(parts[1].toInt() > last);
                last = parts[1].toInt();
            }
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }

    // A hook's own children end with the runner, whether the hook still runs or has ended.
    void hookChildrenEndWithTheRunner_data() {
        QTest::addColumn<bool>("hookEnds");
        QTest::newRow("hook still running") << false;
        QTest::newRow("hook ended, its child lives on") << true;
    }
    void hookChildrenEndWithTheRunner() {
        QFETCH(bool, hookEnds);
        QTemporaryDir dir;
        const QString pidFile = dir.filePath("child");
        // The shell starts a sleep in the background and writes its process number to the file
        // named by $0. Then it either exits, leaving the child behind, or turns itself into a
        // second sleep through exec, so that the hook itself keeps running.
        const QString script =
            QString("sleep 1000 & echo $! > \"$0\"; ") + (hookEnds ? "exit 0" : "exec sleep 1000");
        pid_t child = 0;
        {
            THookRunner hooks({"sh", "-c", script, pidFile}, [](const AnsiString&) {});
            hooks.Run("leaf.net", "t", "net");
            // Waiting for a whole line means that a number only partly written is not taken for
            // the child's.
            QTRY_VERIFY_WITH_TIMEOUT(FileLines(pidFile).size() == 1, 10000);
            child = pid_t(FileLines(pidFile).front().toInt());
            QVERIFY(child > 0);
            // The child still holds the output it inherited from the hook, so this also shows that
            // a hook counts as ended when its own process exits and not when its output closes.
            if (hookEnds)
                QTRY_COMPARE_WITH_TIMEOUT(hooks.RunningCount(), std::size_t(0), 10000);
            // The child must still be alive while the runner exists; otherwise its absence after
            // the scope would prove nothing about the runner.
            QVERIFY(!Gone(child));
        }
        QTRY_VERIFY_WITH_TIMEOUT(Gone(child), 5000);
    }

    // 99,999 of 100,000 servers leave in one listing: from its arrival on, its comparison, lines
    // and hooks never stop the loop for longer than a frame or two, and every line comes out
    // whole and in order, hooks or none.
    void longListingHoldsNoLoop_data() {
        QTest::addColumn<bool>("hook");
        QTest::newRow("no hook") << false;
        QTest::newRow("a hook per split") << true;
    }
    void longListingHoldsNoLoop() {
        QFETCH(bool, hook);
        constexpr int kNames = kLongListing;
        QTemporaryDir dir;
        const QString outPath = dir.filePath("out");
        const QString errPath = dir.filePath("err");
        const int outFd =
            ::open(QFile::encodeName(outPath).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const int errFd =
            ::open(QFile::encodeName(errPath).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(outFd >= 0 && errFd >= 0);
        std::size_t delivered = 0;
        LoopGaps gaps;
        {
            // The order of declaration matters. Objects go in reverse, so the watch and the hub go
            // before the runner, and the runner before the output that its report callback writes
            // to.
            THeadlessOutput out(false, true, outFd, errFd);
            std::unique_ptr<THookRunner> hooks;
            if (hook)
                hooks = std::make_unique<THookRunner>(
                    QStringList{"true"}, [&out](const AnsiString& t) { out.Error(t); });
            TWatch watch;
            TWatchHub hub(watch);
            BindOutput(hub, out, hooks.get(), "net");
            // BindOutput has set the line handler; it is kept and called from a wrapper that
            // counts. Replacing it outright would cut the output and the hooks off from the watch.
            const TLineEvent bound = watch.OnLine;
            watch.OnLine = [&](const TWatchLine& l) {
                bound(l);
                ++delivered;
            };
            TStringList first = ListingNames(0, kNames);
            // The first listing is only the baseline to compare with, so it must give no lines.
            watch.LinksReceived(first);
            QCOMPARE(delivered, std::size_t(0));

            // The alerts get every line of the answer, and its end once, after the last.
            std::size_t answers = 0, answerLines = 0, deliveredBefore = 0;
            watch.OnAnswerLine = [&](const TWatchLine&) { ++answerLines; };
            // The count is noted at the moment the answer ends, so comparing it later shows that
            // every line had been delivered by then, not merely by the end of the test.
            watch.OnAnswer = [&] {
                ++answers;
                deliveredBefore = delivered;
            };
            // Only the last name is left, so the names from 0 to kNames - 2 are missing, which
            // makes kNames - 1 splits.
            TStringList second = ListingNames(kNames - 1, 1);
            qint64 step = 0;
            // The first function starts the work and the second says when it is done: one answer
            // ended and nothing left to write. Hooks still running or waiting are not waited for
            // here; they end with the runner.
            QVERIFY(gaps.Run(
                [&] {
                    QElapsedTimer clock;
                    clock.start();
                    watch.LinksReceived(second);
                    step = clock.elapsed();
                },
                [&] { return answers == 1 && out.Out().Queued() == 0; }));
            qInfo("the listing's own step %lld ms; %lld ms at most between ticks (%lld ms by "
                  "the clock, the machine's load included)",
                  step, gaps.Longest(), gaps.LongestByClock());
            QCOMPARE(answerLines, std::size_t(kNames - 1));
            QCOMPARE(deliveredBefore, std::size_t(kNames - 1));
            watch.Timer1->stop();
        }
        ::close(outFd);
        ::close(errFd);
        // Under the sanitizers every allocation costs many times its price: the bound says
        // nothing there.
        if (!kSanitized)
            QVERIFY2(gaps.Longest() <= 50,
                     qPrintable(QString("the loop stood still for %1 ms").arg(gaps.Longest())));
        // The files are read only after the output's scope has closed, so everything queued has
        // been written.
        const QByteArrayList lines = FileLines(outPath);
        QCOMPARE(lines.size(), kNames - 1);
        const TStringList names = ListingNames(0, kNames - 1);
        for (int i = 0; i < kNames - 1; ++i) {
            // Position i must hold name i, which checks order, completeness and wholeness at once;
            // QFAIL prints the first line that differs.
            if (!lines[i].endsWith(" Split found : " + QByteArray::fromStdString(names[i])))
                QFAIL(lines[i].constData());
        }
    }

    // A split over carries its duration, a count line its count, a blind line its seconds:
    // numbers a tool can read without parsing the text; other lines carry none.
    void jsonNumbers_data() {
        QTest::addColumn<TWatchLine>("event");
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("seconds");       // -1: none
        QTest::addColumn<qint64>("count");         // -1: none
        QTest::addColumn<QList<qint64>>("bounds"); // the lower and the upper, where given
        QTest::addColumn<qint64>("blind");         // -1: none
        // Times in seconds from one start: the last answer with the server, the first without,
        // the last without, the first with it again.
        const auto times = [](int seen, int found, int missing, int over, bool blind) {
            // Three numbers come from these four times. The duration is over minus found, the
            // lower bound is missing minus found, and the upper bound is over minus seen. For 0,
            // 2, 20, 22 that is 20, 18 and 22.
            const TWallTime t0{};
            TSplitTimes t;
            t.LastSeenAt = t0 + std::chrono::seconds(seen);
            t.FoundAt = t0 + std::chrono::seconds(found);
            t.LastMissingAt = t0 + std::chrono::seconds(missing);
            t.OverAt = t0 + std::chrono::seconds(over);
            t.EndBlind = blind;
            return t;
        };
        QTest::newRow("split over") << TWatchLine::SplitOver("b", std::chrono::seconds(192))
                                    << "Split over : b after 3 min 12 s" << qint64(192)
                                    << qint64(-1) << QList<qint64>{} << qint64(-1);
        QTest::newRow("split over, bounds")
            << TWatchLine::SplitOver("b", times(0, 2, 20, 22, false))
            << "Split over : b after 18\u201322 s" << qint64(20) << qint64(-1)
            << QList<qint64>{18, 22} << qint64(-1);
        // When both ends are known to the second, the bounds meet: 31 - 10 is 21 for each. The
        // text then gives one number instead of a range, while the JSON form still has both keys.
        QTest::newRow("split over, bounds within a second")
            << TWatchLine::SplitOver("b", times(10, 10, 31, 31, false))
            << "Split over : b after 21 s" << qint64(21) << qint64(-1) << QList<qint64>{21, 21}
            << qint64(-1);
        // The end in a time without answers: the text says the lower bound, the numbers both.
        QTest::newRow("split over, blind end")
            << TWatchLine::SplitOver("b", times(0, 2, 43, 110, true))
            << "Split over : b after at least 41 s" << qint64(108) << qint64(-1)
            << QList<qint64>{41, 110} << qint64(-1);
        // The text gives only the count, but the JSON form adds the duration, 8 - 2 = 6, and the
        // bounds, 6 - 2 = 4 and 8 - 0 = 8. It is the one row with both a count and a duration.
        QTest::newRow("servers back, bounds")
            << TWatchLine::ServersBack(1, times(0, 2, 6, 8, false)) << "Servers back : 1"
            << qint64(6) << qint64(1) << QList<qint64>{4, 8} << qint64(-1);
        // A duration of zero is still a duration and must be written, which is why the columns use
        // -1 and not 0 for a number that is absent.
        QTest::newRow("over at once")
            << TWatchLine::SplitOver("b", std::chrono::seconds(0)) << "Split over : b after 0 s"
            << qint64(0) << qint64(-1) << QList<qint64>{} << qint64(-1);
        QTest::newRow("servers lost") << TWatchLine::ServersLost(2, TLostWhy::NamesHidden)
                                      << "Servers lost : 2 (names hidden)" << qint64(-1)
                                      << qint64(2) << QList<qint64>{} << qint64(-1);
        QTest::newRow("servers back") << TWatchLine::ServersBack(1) << "Servers back : 1"
                                      << qint64(-1) << qint64(1) << QList<qint64>{} << qint64(-1);
        // The time the watch saw nothing, as the text says it.
        QTest::newRow("blind")
            << TWatchLine::Blind("hub", std::chrono::seconds(66))
            << "No answer from hub for 1 min 6 s: splits in that time may be missed" << qint64(-1)
            << qint64(-1) << QList<qint64>{} << qint64(66);
        QTest::newRow("split") << TWatchLine::SplitFound("b") << "Split found : b" << qint64(-1)
                               << qint64(-1) << QList<qint64>{} << qint64(-1);
    }
    void jsonNumbers() {
        QFETCH(TWatchLine, event);
        QFETCH(QString, text);
        QFETCH(qint64, seconds);
        QFETCH(qint64, count);
        QFETCH(QList<qint64>, bounds);
        QFETCH(qint64, blind);
        const TWatchLine& l = event;
        // The numbers are made from the event itself and passed in beside its text, so this
        // follows the path from a watch line to its JSON form.
        const AnsiString line =
            THeadlessOutput::JsonForm("2026-12-22T10:31:07+01:00", KindName(l.Kind), l.Text,
                                      &l.Server, THeadlessOutput::JsonNumbers(l));
        QJsonParseError error{};
        const QJsonObject o =
            QJsonDocument::fromJson(QByteArray::fromStdString(line), &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, line.c_str());
        QCOMPARE(o.value("text").toString(), text);
        QCOMPARE(o.contains("duration_s"), seconds >= 0);
        QCOMPARE(o.contains("count"), count >= 0);
        if (seconds >= 0) {
            // The type is checked as well as the value: a number written in quotes would be a
            // string, which toInteger does not convert.
            QVERIFY(o.value("duration_s").isDouble());
            QCOMPARE(o.value("duration_s").toInteger(), seconds);
        }
        if (count >= 0) {
            QVERIFY(o.value("count").isDouble());
            QCOMPARE(o.value("count").toInteger(), count);
        }
        // The bounds come as a pair or not at all in these rows, so a line without them must have
        // neither key.
        QCOMPARE(o.contains("duration_min_s"), bounds.size() >= 1);
        QCOMPARE(o.contains("duration_max_s"), bounds.size() >= 2);
        if (bounds.size() >= 1)
            QCOMPARE(o.value("duration_min_s").toInteger(), bounds[0]);
        if (bounds.size() >= 2)
            QCOMPARE(o.value("duration_max_s").toInteger(), bounds[1]);
        QCOMPARE(o.contains("blind_s"), blind >= 0);
        if (blind >= 0) {
            QVERIFY(o.value("blind_s").isDouble());
            QCOMPARE(o.value("blind_s").toInteger(), blind);
        }
    }

    void commandLine_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("headless");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("error");
        QTest::newRow("window") << QStringList{} << false << QString() << QString();
        // The port is given to show that a second override is accepted next to the first; the test
        // compares only the server.
        QTest::newRow("headless with overrides")
            << QStringList{"--headless", "--server", "irc.test", "--port", "7000"} << true
            << "irc.test" << QString();
        QTest::newRow("override needs headless")
            << QStringList{"--server", "irc.test"} << false << "irc.test"
            << "--server needs --headless.";
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << false << QString()
                                        << "Unknown option 'frobnicate'.\nTry 'corvane --help'.";
        QTest::newRow("missing value") << QStringList{"--headless", "--port"} << true << QString()
                                       << "Missing value after '--port'.\nTry 'corvane --help'.";
        QTest::newRow("stray word") << QStringList{"--headless", "irc.test"} << true << QString()
                                    << "Unexpected argument 'irc.test'.\nTry 'corvane --help'.";
    }
    void commandLine() {
        QFETCH(QStringList, args);
        QFETCH(bool, headless);
        QFETCH(QString, server);
        QFETCH(QString, error);
        // The program's own name goes first, as in argv, so the parser sees the list it would see
        // at a real start.
        const TCommandLine line = ParseCommandLine(QStringList{"corvane"} + args);
        QCOMPARE(line.Error, error);
        // After an error the other fields are not compared, so what those rows say about headless
        // and server is not checked.
        if (!error.isEmpty())
            return;
        QCOMPARE(line.Headless, headless);
        QCOMPARE(line.Server ? ToQ(*line.Server) : QString(), server);
        QVERIFY(line.HelpText.startsWith("Usage: corvane [options]"));
    }

    void splitWords_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("words");
        QTest::newRow("plain") << "notify-send  split" << true
                               << QStringList{"notify-send", "split"};
        // Within single quotes the double quotes, the dollar and the backslash are ordinary
        // characters, so the whole script arrives as one word, which is what sh -c needs.
        QTest::newRow("single quotes keep everything")
            << "sh -c 'echo \"$0\" \\ x'" << true << QStringList{"sh", "-c", "echo \"$0\" \\ x"};
        // Within double quotes a backslash goes away only before a character it protects: \"
        // becomes a plain quote, while \n stays as two characters. $HOME is left as it is.
        QTest::newRow("double quotes, escapes")
            << "say \"a \\\"b\\\" \\n $HOME\"" << true << QStringList{"say", "a \"b\" \\n $HOME"};
        QTest::newRow("backslash outside quotes") << "a\\ b c" << true << QStringList{"a b", "c"};
        QTest::newRow("empty quotes are a word") << "run ''" << true << QStringList{"run", ""};
        // No shell is involved, so $( ), backquotes and * are plain text, and only the blanks
        // divide them: "$(rm" and "x)" become separate words.
        QTest::newRow("nothing expands") << "echo $(rm -rf x) `id` *" << true
                                         << QStringList{"echo", "$(rm", "-rf", "x)", "`id`", "*"};
        QTest::newRow("open single quote") << "sh -c 'x" << false << QStringList{};
        QTest::newRow("open double quote") << "sh -c \"x" << false << QStringList{};
        // A blank command is not an error for the splitter; it succeeds with no words, and a
        // caller has to look at the list to see that there is nothing to run.
        QTest::newRow("blank") << "   " << true << QStringList{};
    }
    void splitWords() {
        QFETCH(QString, command);
        QFETCH(bool, ok);
        QFETCH(QStringList, words);
        QStringList got;
        QCOMPARE(SplitWords(command, got), ok);
        if (ok)
            QCOMPARE(got, words);
    }

    // Eight at once, the rest in order; past the bound the oldest waiting one goes.
    void hooksQueue() {
        QTemporaryDir dir;
        const QString log = dir.filePath("log");
        const QString gate = dir.filePath("gate");
        // Each hook notes its server, then waits until the gate exists.
        const QStringList command{
            "sh", "-c",
            "echo \"$1\" >> \"$0\"; while [ ! -e \"" + gate + "\" ]; do sleep 0.05; done", log};
        QStringList reports;
        THookRunner hooks(command, [&](const AnsiString& t) { reports << ToQ(t); });
        // With eight running and 1000 waiting, the total is 1010. Hooks s0 to s7 start, s8 to
        // s1007 fill the queue, then s1008 pushes out s8 and s1009 pushes out s9.
        const int total = int(THookRunner::kMaxRunning + THookRunner::kMaxWaiting + 2);
        for (int i = 0; i < total; ++i)
            hooks.Run("s" + IntToStr(i), "t", "net");
        QCOMPARE(hooks.RunningCount(), THookRunner::kMaxRunning);
        QCOMPARE(hooks.WaitingCount(), THookRunner::kMaxWaiting);
        QCOMPARE(reports, (QStringList{"hook dropped for s8: 1000 hooks were waiting",
                                       "hook dropped for s9: 1000 hooks were waiting"}));
        // Creating the file is what releases the hooks: the eight that are waiting for it end, and
        // those started afterwards find it at once and do not sleep.
        QFile(gate).open(QIODevice::WriteOnly);
        QTRY_VERIFY_WITH_TIMEOUT(hooks.RunningCount() == 0 && hooks.WaitingCount() == 0, 120000);
        QFile f(log);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QList<QByteArray> ran = f.readAll().split('\n');
        QCOMPARE(ran.takeLast(), QByteArray());
        // The first eight ran before the gate opened; the others only after, s8 and s9 never.
        QByteArrayList first = ran.mid(0, int(THookRunner::kMaxRunning));
        // The first eight run side by side and may append to the log in any order, so they are
        // sorted before the comparison.
        std::sort(first.begin(), first.end());
        QCOMPARE(first, (QByteArrayList{"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7"}));
        QSet<QByteArray> later(ran.begin() + int(THookRunner::kMaxRunning), ran.end());
        QCOMPARE(later.size(), total - 10);
        for (int i = 10; i < total; ++i)
            QVERIFY(later.contains("s" + QByteArray::number(i)));
        QCOMPARE(reports.size(), 2);
    }

    void hookFailuresAreReported_data() {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<QString>("report");
        QTest::newRow("non-zero exit")
            << QStringList{"sh", "-c", "exit 3"} << "hook sh for leaf.net exited with code 3";
        // $$ is the shell's own process number, so the hook itself dies by the signal instead of
        // exiting with a code.
        QTest::newRow("killed") << QStringList{"sh", "-c", "kill -9 $$"}
                                << "hook sh for leaf.net ended by a signal";
        // The reason after the colon comes from the system and may vary, so the test compares only
        // the beginning of the report.
        QTest::newRow("no such program") << QStringList{"/nonexistent/hook"}
                                         << "hook /nonexistent/hook for leaf.net did not start: ";
        QTest::newRow("success says nothing") << QStringList{"true"} << QString();
    }
    void hookFailuresAreReported() {
        QFETCH(QStringList, command);
        QFETCH(QString, report);
        QStringList reports;
        THookRunner hooks(command, [&](const AnsiString& t) { reports << ToQ(t); });
        hooks.Run("leaf.net", "t", "net");
        // A hook that could not start must also leave the count, or it would hold one of the
        // running places for good.
        QTRY_COMPARE_WITH_TIMEOUT(hooks.RunningCount(), std::size_t(0), 10000);
        if (report.isEmpty()) {
            QVERIFY(reports.isEmpty());
        } else {
            QCOMPARE(reports.size(), 1);
            QVERIFY2(reports.front().startsWith(report), qPrintable(reports.front()));
        }
    }

    // What a hook writes, to its standard output or error, comes back a line at a time for
    // corvane's standard error; past 64 KiB the rest is dropped with one report.
    void hookOutput_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("lines");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        QTest::addColumn<bool>("cut");
        // The last line has no line feed and must still be delivered once the hook has ended.
        QTest::newRow("both streams, last line unended")
            << "echo one; echo two >&2; printf three" << 3 << "one"
            << "three" << false;
        QTest::newRow("nothing") << "true" << 0 << QString() << QString() << false;
        // The bound is 64 * 1024 = 65536 bytes. Of the 70000 x's the first 65536 come out as one
        // line, and "after" is dropped with the rest.
        QTest::newRow("one long line past the bound")
            << "head -c 70000 /dev/zero | tr '\\0' x; echo; echo after" << 1
            << QString(64 * 1024, 'x') << QString(64 * 1024, 'x') << true;
        // Each line is "y" and a line feed, two bytes, so 65536 bytes hold 32768 of the 40000
        // lines.
        QTest::newRow("short lines past the bound") << "yes | head -n 40000" << 32768 << "y"
                                                    << "y" << true;
        // 32768 lines of two bytes fill the bound to the last byte, and nothing has been dropped,
        // so there must be no report.
        QTest::newRow("exactly the bound") << "yes | head -n 32768" << 32768 << "y"
                                           << "y" << false;
    }
    void hookOutput() {
        QFETCH(QString, script);
        QFETCH(int, lines);
        QFETCH(QString, first);
        QFETCH(QString, last);
        QFETCH(bool, cut);
        QStringList reports;
        QStringList got;
        QStringList servers;
        THookRunner hooks({"sh", "-c", script}, [&](const AnsiString& t) { reports << ToQ(t); });
        hooks.OnOutput = [&](const AnsiString& server, const AnsiString& text) {
            servers << ToQ(server);
            got << ToQ(text);
        };
        hooks.Run("leaf.net", "t", "net");
        QTRY_COMPARE_WITH_TIMEOUT(hooks.RunningCount(), std::size_t(0), 10000);
        QCOMPARE(got.size(), lines);
        if (lines > 0) {
            QCOMPARE(got.front(), first);
            QCOMPARE(got.back(), last);
        }
        // Every line comes with the server whose hook wrote it, since several hooks may be running
        // at once.
        QCOMPARE(servers.count("leaf.net"), lines);
        QCOMPARE(reports, cut ? QStringList{"hook sh for leaf.net: output past 64 KiB dropped"}
                              : QStringList{});
    }

    // The hook's program is looked for at the start, as the run would look for it.
    void hookProgramProblem_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("problem");
        QTest::newRow("in PATH") << "sh" << QString();
        QTest::newRow("a path") << "/bin/sh" << QString();
        QTest::newRow("not in PATH") << "no-such-hook-here"
                                     << "'no-such-hook-here' is not found";
        QTest::newRow("no such path") << "/nonexistent/hook"
                                      << "'/nonexistent/hook' is not found";
        QTest::newRow("a folder") << "/tmp"
                                  << "'/tmp' is not a file that can be run";
        // The temporary folder's path is known only when the test runs, so %T stands for it here
        // and is replaced in both the program and the expected text.
        QTest::newRow("not executable") << "%T/plain"
                                        << "'%T/plain' is not a file that can be run";
    }
    void hookProgramProblem() {
        QFETCH(QString, program);
        QFETCH(QString, problem);
        QTemporaryDir dir;
        QFile plain(dir.filePath("plain"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.write("echo not to be run\n");
        plain.close();
        // Read and write permission without execute makes this a file that exists but cannot be
        // run, which calls for a different message from a missing one.
        QVERIFY(plain.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        program.replace("%T", dir.path());
        problem.replace("%T", dir.path());
        QCOMPARE(ToQ(HookProgramProblem(program)), problem);
    }

    // A split's hook learns when it began and the network's own name; a split with no times
    // (a table of its own) gives only what it has.
    void hookEnvironment() {
        const QDateTime seen = QDateTime::fromString("2026-12-22T10:31:05+01:00", Qt::ISODate);
        TSplitTimes t;
        // The wall time is built from milliseconds since the epoch, so the instant is the same
        // whatever zone the test runs in.
        t.LastSeenAt = TWallTime{} + std::chrono::milliseconds(seen.toMSecsSinceEpoch());
        t.FoundAt = *t.LastSeenAt + std::chrono::seconds(2);
        TWatchLine e = TWatchLine::SplitFound("leaf.test", t);
        e.NetworkName = "TestNet";
        QHash<QString, QString> env;
        for (const auto& [name, value] : HookEnvironment(e))
            env.insert(name, value);
        // Exactly three variables: the network's name and the two times that were set. The times
        // left empty must not appear as empty variables.
        QCOMPARE(env.size(), 3);
        QCOMPARE(env.value("CORVANE_NETWORK_NAME"), QString("TestNet"));
        // The texts are parsed and compared as instants, so the variables may be written with a
        // different offset from the one used here.
        QCOMPARE(QDateTime::fromString(env.value("CORVANE_LAST_SEEN_AT"), Qt::ISODate), seen);
        QCOMPARE(QDateTime::fromString(env.value("CORVANE_FOUND_AT"), Qt::ISODate),
                 seen.addSecs(2));
        QVERIFY(HookEnvironment(TWatchLine::SplitFound("leaf.test")).isEmpty());
    }

    // The name reaches the hook only as its last argument and in its environment.
    void hookGetsTheNameAsData() {
        QTemporaryDir dir;
        const QString out = dir.filePath("out");
        const QStringList command{
            "sh", "-c",
            "printf '%s|%s|%s|%s' \"$1\" \"$CORVANE_SERVER\" \"$CORVANE_NETWORK\" "
            "\"$CORVANE_TIME\" > \"$0\"",
            out};
        QStringList reports;
        THookRunner hooks(command, [&](const AnsiString& t) { reports << ToQ(t); });
        // If the name were ever pasted into a command line, the semicolon would end the command
        // and touch would create the file, so the missing file below is evidence that the name was
        // not run.
        const AnsiString hostile = "x;touch " + FromQ(dir.filePath("pwned")) + ";$(id)`id`";
        hooks.Run(hostile, "2026-12-22T10:31:07+01:00", "irc.test");
        QTRY_COMPARE_WITH_TIMEOUT(hooks.RunningCount(), std::size_t(0), 10000);
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The name must arrive unchanged both as the argument and in CORVANE_SERVER, followed by
        // the network and the time in the order in which the script prints them.
        QCOMPARE(f.readAll(), QByteArray::fromStdString(hostile + "|" + hostile +
                                                        "|irc.test|2026-12-22T10:31:07+01:00"));
        QVERIFY(!QFile::exists(dir.filePath("pwned")));
        QVERIFY(reports.isEmpty());
    }
};

// This main creates an application object without a graphical interface, so the tests need no
// display but still have the event loop that the hooks and queues depend on. The generated moc
// file is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(tst_Headless)
#include "tst_headless.moc"
