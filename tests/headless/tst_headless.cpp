// The headless mode's own steps: the time stamp, the line forms, the command line, the words
// of a hook's command and the hooks' queue.

#include "headless/cmdline.h"
#include "headless/headless.h"
#include "headless/hooks.h"
#include "platform/report.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>

using namespace corvane;

class tst_Headless : public QObject {
    Q_OBJECT

private slots:
    void isoTime_data() {
        QTest::addColumn<int>("offset");
        QTest::addColumn<QString>("text");
        QTest::newRow("east") << 3600 << "2026-12-22T10:31:07+01:00";
        QTest::newRow("west, half hours") << -(9 * 3600 + 1800) << "2026-12-22T10:31:07-09:30";
        QTest::newRow("UTC is an offset, not Z") << 0 << "2026-12-22T10:31:07+00:00";
    }
    void isoTime() {
        QFETCH(int, offset);
        QFETCH(QString, text);
        const QDateTime t(QDate(2026, 12, 22), QTime(10, 31, 7), QTimeZone(offset));
        QCOMPARE(IsoTime(t), text);
        QCOMPARE(QDateTime::fromString(text, Qt::ISODate), t);
    }

    void jsonForm_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("split");
        QTest::newRow("plain split") << QByteArray("leaf2.test.net") << true;
        QTest::newRow("quotes and backslashes") << QByteArray("a\"b\\c") << true;
        QTest::newRow("control bytes") << QByteArray("a\tb\rc\x01\x7f", 8) << true;
        QTest::newRow("UTF-8") << QByteArray("f\xc3\xbcr.\xe2\x80\xae.net") << true;
        QTest::newRow("no server") << QByteArray("PONG :1") << false;
    }
    // Whatever the name holds, the line is one JSON object that gives the name back.
    void jsonForm() {
        QFETCH(QByteArray, text);
        QFETCH(bool, split);
        const AnsiString name = text.toStdString();
        const AnsiString line = THeadlessOutput::JsonForm(
            "2026-12-22T10:31:07+01:00", "split", "Split found : " + name, split ? &name : nullptr);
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

    void textFormKeepsTheBytes() {
        const AnsiString name("le\x01\xff", 4);
        QCOMPARE(THeadlessOutput::TextForm("2026-12-22T10:31:07+01:00", "Split found : " + name),
                 "2026-12-22T10:31:07+01:00 Split found : " + name);
    }

    // The output is no screen: a name's format and control characters go out as received,
    // escaped only where JSON demands it.
    void outputKeepsTheBytes_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("json"); // the name's JSON string, quotes included
        QTest::newRow("right-to-left override")
            << QByteArray("\xe2\x80\xaeten.evil") << QByteArray("\"\xe2\x80\xaeten.evil\"");
        QTest::newRow("tab") << QByteArray("a\tb") << QByteArray("\"a\\u0009b\"");
        QTest::newRow("isolate and C1")
            << QByteArray("a\xe2\x81\xa6.\xc2\x85") << QByteArray("\"a\xe2\x81\xa6.\xc2\x85\"");
    }
    void outputKeepsTheBytes() {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, json);
        const AnsiString bytes = name.toStdString();
        const AnsiString line = THeadlessOutput::JsonForm("2026-12-22T10:31:07+01:00", "split",
                                                          "Split found : " + bytes, &bytes);
        const QByteArray raw = QByteArray::fromStdString(line);
        QVERIFY2(raw.endsWith(", \"server\": " + json + "}"), raw.constData());
        QCOMPARE(THeadlessOutput::TextForm("2026-12-22T10:31:07+01:00", "Split found : " + bytes),
                 "2026-12-22T10:31:07+01:00 Split found : " + bytes);
    }

    // A split over carries its duration, a count line its count: numbers a tool can read
    // without parsing the text; other lines carry neither.
    void jsonNumbers_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("seconds"); // -1: none
        QTest::addColumn<qint64>("count");   // -1: none
        QTest::newRow("split over") << int(TLineKind::Over) << "Split over : b after 3 min 12 s"
                                    << qint64(192) << qint64(-1);
        QTest::newRow("over at once")
            << int(TLineKind::Over) << "Split over : b after 0 s" << qint64(0) << qint64(-1);
        QTest::newRow("servers lost")
            << int(TLineKind::Network) << "Servers lost : 2 (names hidden)" << qint64(-1)
            << qint64(2);
        QTest::newRow("servers back")
            << int(TLineKind::Network) << "Servers back : 1" << qint64(-1) << qint64(1);
        QTest::newRow("split") << int(TLineKind::Split) << "Split found : b" << qint64(-1)
                               << qint64(-1);
    }
    void jsonNumbers() {
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(qint64, seconds);
        QFETCH(qint64, count);
        TWatchLine l{TLineKind(kind), FromQ(text), "b", false};
        if (seconds >= 0)
            l.Seconds = seconds;
        if (count >= 0)
            l.Count = count;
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
            QVERIFY(o.value("duration_s").isDouble());
            QCOMPARE(o.value("duration_s").toInteger(), seconds);
        }
        if (count >= 0) {
            QVERIFY(o.value("count").isDouble());
            QCOMPARE(o.value("count").toInteger(), count);
        }
    }

    void commandLine_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("headless");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("error");
        QTest::newRow("window") << QStringList{} << false << QString() << QString();
        QTest::newRow("headless with overrides")
            << QStringList{"--headless", "--server", "irc.test", "--port", "7000"} << true
            << "irc.test" << QString();
        QTest::newRow("override needs headless")
            << QStringList{"--server", "irc.test"} << false << "irc.test"
            << "--server needs --headless.";
        QTest::newRow("unknown option")
            << QStringList{"--frobnicate"} << false << QString() << "Unknown option 'frobnicate'.";
        QTest::newRow("stray word") << QStringList{"--headless", "irc.test"} << true << QString()
                                    << "Unexpected argument 'irc.test'.";
    }
    void commandLine() {
        QFETCH(QStringList, args);
        QFETCH(bool, headless);
        QFETCH(QString, server);
        QFETCH(QString, error);
        const TCommandLine line = ParseCommandLine(QStringList{"corvane"} + args);
        QCOMPARE(line.Error, error);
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
        QTest::newRow("single quotes keep everything")
            << "sh -c 'echo \"$0\" \\ x'" << true << QStringList{"sh", "-c", "echo \"$0\" \\ x"};
        QTest::newRow("double quotes, escapes")
            << "say \"a \\\"b\\\" \\n $HOME\"" << true << QStringList{"say", "a \"b\" \\n $HOME"};
        QTest::newRow("backslash outside quotes") << "a\\ b c" << true << QStringList{"a b", "c"};
        QTest::newRow("empty quotes are a word") << "run ''" << true << QStringList{"run", ""};
        QTest::newRow("nothing expands") << "echo $(rm -rf x) `id` *" << true
                                         << QStringList{"echo", "$(rm", "-rf", "x)", "`id`", "*"};
        QTest::newRow("open single quote") << "sh -c 'x" << false << QStringList{};
        QTest::newRow("open double quote") << "sh -c \"x" << false << QStringList{};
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
        const int total = int(THookRunner::kMaxRunning + THookRunner::kMaxWaiting + 2);
        for (int i = 0; i < total; ++i)
            hooks.Run("s" + IntToStr(i), "t", "net");
        QCOMPARE(hooks.RunningCount(), THookRunner::kMaxRunning);
        QCOMPARE(hooks.WaitingCount(), THookRunner::kMaxWaiting);
        QCOMPARE(reports, (QStringList{"hook dropped for s8: 1000 hooks were waiting",
                                       "hook dropped for s9: 1000 hooks were waiting"}));
        QFile(gate).open(QIODevice::WriteOnly);
        QTRY_VERIFY_WITH_TIMEOUT(hooks.RunningCount() == 0 && hooks.WaitingCount() == 0, 120000);
        QFile f(log);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QList<QByteArray> ran = f.readAll().split('\n');
        QCOMPARE(ran.takeLast(), QByteArray());
        // The first eight ran before the gate opened; the others only after, s8 and s9 never.
        QByteArrayList first = ran.mid(0, int(THookRunner::kMaxRunning));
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
        QTest::newRow("killed") << QStringList{"sh", "-c", "kill -9 $$"}
                                << "hook sh for leaf.net ended by a signal";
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
        QTest::newRow("both streams, last line unended")
            << "echo one; echo two >&2; printf three" << 3 << "one"
            << "three" << false;
        QTest::newRow("nothing") << "true" << 0 << QString() << QString() << false;
        QTest::newRow("one long line past the bound")
            << "head -c 70000 /dev/zero | tr '\\0' x; echo; echo after" << 1
            << QString(64 * 1024, 'x') << QString(64 * 1024, 'x') << true;
        QTest::newRow("short lines past the bound") << "yes | head -n 40000" << 32768 << "y"
                                                    << "y" << true;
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
        QVERIFY(plain.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        program.replace("%T", dir.path());
        problem.replace("%T", dir.path());
        QCOMPARE(ToQ(HookProgramProblem(program)), problem);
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
        const AnsiString hostile = "x;touch " + FromQ(dir.filePath("pwned")) + ";$(id)`id`";
        hooks.Run(hostile, "2026-12-22T10:31:07+01:00", "irc.test");
        QTRY_COMPARE_WITH_TIMEOUT(hooks.RunningCount(), std::size_t(0), 10000);
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray::fromStdString(hostile + "|" + hostile +
                                                        "|irc.test|2026-12-22T10:31:07+01:00"));
        QVERIFY(!QFile::exists(dir.filePath("pwned")));
        QVERIFY(reports.isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_Headless)
#include "tst_headless.moc"
