// The forms the history is written out in, read back by parsers of their own: CSV as RFC 4180
// has it, JSON, and what `corvane --history` prints with no display.

#include "history/history.h"
#include "history/splits.h"
#include "support/program_environment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>
#include <ctime>

using namespace corvane;

namespace {

// RFC 4180: records end in CRLF; a field is quoted when it holds a comma, a quote or a line
// break, and a quote inside is doubled. Returns nullopt for anything else.
std::optional<QList<QStringList>> ParseCsv(const QByteArray& bytes) {
    // An empty input gives an empty list rather than nullopt, so the caller has to check for the
    // header record itself.
    QList<QStringList> records;
    QStringList record;
    QByteArray field;
    qsizetype i = 0;
    const qsizetype n = bytes.size();
    // Each pass reads one field and then the separator after it. A comma directly before CRLF
    // still yields a last empty field, because the next pass starts on the CR and adds nothing to
    // field.
    while (i < n) {
        if (bytes[i] == '"') {
            ++i;
            for (;;) {
                if (i >= n)
                    return std::nullopt;
                if (bytes[i] == '"') {
                    if (i + 1 < n && bytes[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    // Past the closing quote only a comma or CRLF may follow; text such as "a"b
                    // leaves the loop here and ends at the final nullopt.
                    ++i;
                    break;
                }
                field += bytes[i++];
            }
        } else {
            // A CR only ends the field here. Whether it belongs to a CRLF is decided further down,
            // so a lone CR in an unquoted field is rejected there.
            while (i < n && bytes[i] != ',' && bytes[i] != '\r') {
                if (bytes[i] == '"' || bytes[i] == '\n')
                    return std::nullopt;
                field += bytes[i++];
            }
        }
        // Decoding waits for the whole field, since bytes are collected singly and a character
        // such as ü takes two of them in UTF-8.
        record << QString::fromUtf8(field);
        field.clear();
        if (i < n && bytes[i] == ',') {
            ++i;
            continue;
        }
        if (i + 1 < n && bytes[i] == '\r' && bytes[i + 1] == '\n') {
            i += 2;
            records << record;
            record.clear();
            continue;
        }
        return std::nullopt;
    }
    // Input ending right after a comma lands here too, with the fields read so far still in
    // record.
    if (!record.isEmpty())
        return std::nullopt; // the last record lacks its CRLF
    return records;
}

// The first five are the columns tools have read by place: they stay first.
const QStringList kHeader{"network",      "server",         "found",          "over",
                          "duration",     "address",        "count",          "last_seen",
                          "last_missing", "duration_min_s", "duration_max_s", "end_unknown",
                          "root",         "users",          "end_blind"};
const QSet<QString> kTimes{"found", "over", "last_seen", "last_missing"};

// Turns ISO text into an instant, taking its offset into account: 2025-12-22T07:10:00-03:30 gives
// 1766400000. Unreadable text gives -1, which equals none of the times in Rows().
qint64 Secs(const QString& iso) {
    const QDateTime t = QDateTime::fromString(iso, Qt::ISODate);
    return t.isValid() ? t.toSecsSinceEpoch() : -1;
}

// Newest first, as the table shows them: every column set on some row and left out on another.
std::vector<TSplitRow> Rows() {
    // Two servers by the count alone, its watch stopped 50 s after.
    TSplitRow counted{
        6, "irc.example.net", "",         1766400400, std::nullopt, "irc.example.net:6697",
        2, 1766400390,        1766400450, true};
    // Still split, where the tree was told: the part it took and its users.
    TSplitRow lasting{4,
                      "irc.example.net",
                      "leaf\"3\", the odd one",
                      1766400300,
                      std::nullopt,
                      "irc.example.net:6667",
                      std::nullopt,
                      1766400290};
    lasting.Root = "leaf\"3\", the odd one";
    lasting.Users = 1240;
    // Found in the same second as the next: the later one first. Its bounds a second apart.
    TSplitRow tight{5,          "irc,comma.net",  "leaf5.test.net", 1766400200,
                    1766400260, "127.0.0.1:6667", std::nullopt,     1766400199,
                    1766400260};
    tight.Root = "hub,\"2\"";
    // Over after a time without answers that began 30 s in: said as its lower bound.
    TSplitRow blind{2,          "irc.example.net", "line\r\nbreak.test", 1766400100,
                    1766400190, "[::1]:6667",      std::nullopt,         1766400100,
                    1766400130};
    blind.EndBlind = true;
    return {
        counted,
        lasting,
        tight,
        TSplitRow{3, "irc,comma.net", "leaf2.test.net", 1766400200, 1766400392, "127.0.0.1:6667",
                  std::nullopt, 1766400200, 1766400392},
        blind,
        // Its bounds wide apart: 1 h 1 min 40 s to 1 h 2 min 15 s.
        TSplitRow{1, "irc.example.net", "über.test", 1766400000, 1766403725, "irc.example.net:6667",
                  std::nullopt, 1766399990, 1766403700},
    };
}

// A row's columns as they must read back, in the header's order: times as Unix seconds,
// nothing as empty.
QStringList Expected(const TSplitRow& e) {
    const auto number = [](const std::optional<qint64>& n) {
        return n ? QString::number(*n) : QString();
    };
    const auto over = [&](qint64 from) {
        return number(e.OverAt ? std::optional(*e.OverAt - from) : std::nullopt);
    };
    const qint64 missing = e.LastMissingAt.value_or(e.OverAt.value_or(e.FoundAt));
    return {e.Network, e.Server, QString::number(e.FoundAt), number(e.OverAt), over(e.FoundAt),
            e.Address, number(e.Count), number(e.LastSeenAt), number(e.LastMissingAt),
            // Left at a stop: the found time cut down may have been up to a second later.
            e.LastMissingAt || e.OverAt ? QString::number(missing - e.FoundAt - (e.OverAt ? 0 : 1))
                                        : QString(),
            over(e.LastSeenAt.value_or(e.FoundAt)), e.EndUnknown ? "1" : "0", e.Root,
            number(e.Users), e.EndBlind ? "1" : "0"};
}

// Checks the records of the CSV against the rows; empty when they match.
QString CsvProblem(const QByteArray& csv, const std::vector<TSplitRow>& rows) {
    const auto records = ParseCsv(csv);
    if (!records)
        return "not RFC 4180: " + QString::fromUtf8(csv);
    if (records->size() != qsizetype(rows.size()) + 1 || records->front() != kHeader)
        return "header or count wrong: " + QString::fromUtf8(csv);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        QStringList r = (*records)[qsizetype(i) + 1];
        for (qsizetype c = 0; c < r.size() && c < kHeader.size(); ++c) {
            if (kTimes.contains(kHeader[c]) && !r[c].isEmpty())
                r[c] = QString::number(Secs(r[c]));
        }
        if (r != Expected(rows[i]))
            return "row wrong: " + r.join('|') + " against " + Expected(rows[i]).join('|');
    }
    return {};
}

QString JsonProblem(const QByteArray& json, const std::vector<TSplitRow>& rows) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return "not a JSON array: " + QString::fromUtf8(json);
    const QJsonArray a = doc.array();
    if (a.size() != qsizetype(rows.size()))
        return "count wrong";
    QStringList members = kHeader;
    members.sort();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const QJsonObject o = a[qsizetype(i)].toObject();
        if (QStringList(o.keys()) != members)
            return "members wrong: " + o.keys().join(',');
        // What a row has not is null, never an empty text; the ends not seen booleans.
        if (!o["end_unknown"].isBool() || !o["end_blind"].isBool())
            return "end not a boolean: " + QString::fromUtf8(QJsonDocument(o).toJson());
        QStringList r;
        for (const QString& key : kHeader) {
            const QJsonValue v = o[key];
            if (v.isString() && v.toString().isEmpty() && key != "server")
                return key + " empty, not null: " + QString::fromUtf8(QJsonDocument(o).toJson());
            if (v.isNull())
                r << QString();
            else if (v.isBool())
                r << (v.toBool() ? "1" : "0");
            else if (v.isDouble())
                r << QString::number(v.toInteger());
            else if (kTimes.contains(key))
                r << QString::number(Secs(v.toString()));
            else
                r << v.toString();
        }
        if (r != Expected(rows[i]))
            return "row wrong: " + r.join('|') + " against " + Expected(rows[i]).join('|');
    }
    return {};
}

} // namespace

class tst_HistoryExport : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Not UTC, and with minutes: an offset lost or written wrong does not read back.
        qputenv("TZ", "XYZ+03:30");
        // Makes the C library take up the new TZ for the local times formatted in this process.
        tzset();
    }

    void csv() {
        const QByteArray out = SplitsCsv(Rows());
        const QString problem = CsvProblem(out, Rows());
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(out.startsWith(kHeader.join(',').toUtf8() + "\r\n"));
        QVERIFY(out.contains(",\"leaf\"\"3\"\", the odd one\","));
        QVERIFY(out.contains("2025-12-22T07:10:00-03:30"));
        QCOMPARE(SplitsCsv({}), kHeader.join(',').toUtf8() + "\r\n");
    }

    void json() {
        const QString problem = JsonProblem(SplitsJson(Rows()), Rows());
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(QJsonDocument::fromJson(SplitsJson({})).array().size(), 0);
    }

    void table() {
        const QStringList lines = SplitsTable(Rows()).split('\n');
        QCOMPARE(lines.size(), 8); // header, 6 rows, the empty rest after the last line feed
        QVERIFY(lines[0].startsWith("Network"));
        const qsizetype serverColumn = lines[0].indexOf("Server");
        QCOMPARE(lines[4].indexOf("leaf2.test.net"), serverColumn);
        QCOMPARE(lines[1].indexOf("2 servers (name not seen)"), serverColumn);
        QVERIFY(lines[1].endsWith("unknown"));
        QVERIFY(lines[2].endsWith("still split"));
        QVERIFY(lines[3].endsWith("2025-12-22 07:13:20  2025-12-22 07:14:20  1 min"));
        QVERIFY(lines[4].endsWith("2025-12-22 07:13:20  2025-12-22 07:16:32  3 min 12 s"));
        // A peer's line break stays in its row.
        QVERIFY(lines[5].contains("line<U+000D><U+000A>break.test"));
        QVERIFY(lines[5].endsWith("at least 30 s"));
        QVERIFY2(lines[6].endsWith("2025-12-22 08:12:05  1 h 1\u20132 min"), qPrintable(lines[6]));
    }

    // Times are written in the zone's offset at that second, across its changes too.
    void localTimes_data() {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<qint64>("at");
        QTest::addColumn<QString>("iso");
        QTest::newRow("Berlin, the last winter second")
            << QByteArray("Europe/Berlin") << qint64(1774744200) - 1 << "2026-03-29T01:29:59+01:00";
        QTest::newRow("Berlin, summer time begun")
            << QByteArray("Europe/Berlin") << qint64(1774747800) << "2026-03-29T03:30:00+02:00";
        QTest::newRow("St. John's, the hour twice, first")
            << QByteArray("America/St_Johns") << qint64(1762056000) << "2025-11-02T01:30:00-02:30";
        QTest::newRow("St. John's, the hour twice, again")
            << QByteArray("America/St_Johns") << qint64(1762059600) << "2025-11-02T01:30:00-03:30";
        QTest::newRow("Lord Howe, half an hour back")
            << QByteArray("Australia/Lord_Howe") << qint64(1775314800)
            << "2026-04-05T01:30:00+10:30";
        QTest::newRow("Lord Howe, before it") << QByteArray("Australia/Lord_Howe")
                                              << qint64(1775313000) << "2026-04-05T01:30:00+11:00";
        QTest::newRow("before 1970")
            << QByteArray("Europe/Berlin") << qint64(-1) << "1970-01-01T00:59:59+01:00";
    }

    void localTimes() {
        QFETCH(QByteArray, zone);
        QFETCH(qint64, at);
        QFETCH(QString, iso);
        qputenv("TZ", zone);
        tzset();
        const std::vector<TSplitRow> rows{TSplitRow{1, "n", "s", at, at}};
        const QByteArray csv = SplitsCsv(rows);
        const QByteArray json = SplitsJson(rows);
        const QString table = SplitsTable(rows);
        qputenv("TZ", "XYZ+03:30");
        tzset();
        QCOMPARE(QString::fromUtf8(csv).split("\r\n").value(1).section(',', 0, 4),
                 "n,s," + iso + ',' + iso + ",0");
        const QJsonObject o = QJsonDocument::fromJson(json).array().first().toObject();
        QCOMPARE(o["found"].toString(), iso);
        QCOMPARE(o["over"].toString(), iso);
        const QString text = QString(iso).replace('T', ' ').left(19);
        QVERIFY2(table.split('\n').value(1).contains(text + "  " + text + "  0 s"),
                 qPrintable(table));
    }

    // The program with no display prints the history kept in XDG_DATA_HOME.
    void printedByTheProgram_data() {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("json") << QStringList{"--json"};
        QTest::newRow("csv") << QStringList{"--csv"};
        QTest::newRow("text") << QStringList{};
    }

    void printedByTheProgram() {
        QFETCH(QStringList, options);
        QTemporaryDir home;
        QProcessEnvironment env = ProgramEnvironment(home.filePath("config"), home.path());
        env.insert("TZ", "XYZ+03:30");
        const auto run = [&](const QStringList& arguments) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(CORVANE_BINARY, arguments);
            const bool ended = p.waitForFinished(20000);
            return std::tuple{ended && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                              p.readAllStandardOutput(), p.readAllStandardError()};
        };

        // No history yet: an empty one, nothing made.
        {
            const auto [code, out, err] = run(QStringList{"--history"} + options);
            QCOMPARE(code, 0);
            QCOMPARE(err, QByteArray());
            // A header alone would read as a fault; a CSV reader needs its header.
            if (options == QStringList{"--json"})
                QCOMPARE(out, QByteArray("[]\n"));
            else if (options == QStringList{"--csv"})
                QCOMPARE(out, kHeader.join(',').toUtf8() + "\r\n");
            else
                QCOMPARE(out, QByteArray("No splits recorded yet\n"));
            QVERIFY(!QFileInfo::exists(home.filePath("corvane/history.sqlite3")));
        }

        // Written oldest first, each by a watch of its own, from the lines a watch gives.
        std::vector<TSplitRow> rows = Rows();
        const auto at = [](const std::optional<qint64>& t) {
            return t ? std::optional(TWallTime(std::chrono::seconds(*t))) : std::nullopt;
        };
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            THistory history(home.filePath("corvane/history.sqlite3"));
            qint64 now = it->FoundAt;
            history.Clock = [&now] { return now; };
            history.Started(it->Address.toStdString());
            TSplitTimes times;
            times.LastSeenAt = at(it->LastSeenAt);
            times.FoundAt = at(it->FoundAt);
            const AnsiString server = it->Server.toStdString();
            TWatchLine found =
                it->Count ? TWatchLine::ServersLost(*it->Count, TLostWhy::NotYetListed, times)
                          : TWatchLine::SplitFound(server, times);
            found.NetworkName = it->Network.toStdString();
            found.More.Set().Root = it->Root.toStdString();
            if (it->Users)
                found.TookUsers(*it->Users);
            history.Line(found);
            if (it->OverAt) {
                times.LastMissingAt = at(it->LastMissingAt);
                times.OverAt = at(it->OverAt);
                times.EndBlind = it->EndBlind;
                TWatchLine over = it->Count ? TWatchLine::ServersBack(*it->Count, times)
                                            : TWatchLine::SplitOver(server, times);
                now = *it->OverAt;
                history.Line(over);
            }
            if (it->EndUnknown) {
                now = *it->LastMissingAt;
                history.Stopped();
            }
            QVERIFY(history.Flush());
        }
        QVERIFY(QFileInfo::exists(home.filePath("corvane/history.sqlite3")));
        const auto [code, out, err] = run(QStringList{"--history"} + options);
        QCOMPARE(code, 0);
        QCOMPARE(err, QByteArray());
        if (options == QStringList{"--json"}) {
            const QString problem = JsonProblem(out, rows);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        } else if (options == QStringList{"--csv"}) {
            const QString problem = CsvProblem(out, rows);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        } else {
            QCOMPARE(QString::fromUtf8(out), SplitsTable(rows));
        }
    }

    void badLines_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("error");
        QTest::newRow("both forms") << QStringList{"--history", "--json", "--csv"}
                                    << QByteArray("corvane: --json and --csv cannot be used "
                                                  "together.\n");
        QTest::newRow("a watch option") << QStringList{"--history", "--server", "x"}
                                        << QByteArray("corvane: --server cannot be used with "
                                                      "--history.\n");
        QTest::newRow("csv alone")
            << QStringList{"--csv"} << QByteArray("corvane: --csv needs --history.\n");
    }

    void badLines() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, error);
        QProcess p;
        p.start(CORVANE_BINARY, arguments);
        QVERIFY(p.waitForFinished(20000));
        // A refused command line exits with 2, prints exactly this one message as its error output
        // and leaves standard output empty.
        QCOMPARE(p.exitCode(), 2);
        QCOMPARE(p.readAllStandardError(), error);
        QCOMPARE(p.readAllStandardOutput(), QByteArray());
    }
};

QTEST_GUILESS_MAIN(tst_HistoryExport)
#include "tst_history_export.moc"
