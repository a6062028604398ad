#pragma once
// A history for the benchmarks: the schema made by the program's own writer, then Splits rows
// put in by one statement (the writer's own pace is another benchmark's): 3 networks, 300
// servers, over the last 60 days, the last 50 still split; every column a watch writes, with
// one split in 100 seen by the count alone and one in 10 with its part of the network.

#include "history/history.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <cstdio>

inline bool FillBenchHistory(const QString& Path, int Splits) {
    {
        corvane::THistory history(Path);
        history.Started("irc0.bench.example.net");
        if (!history.Flush(60000))
            return false;
    }
    if (Splits == 0)
        return true;
    bool ok = false;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-fill"));
        db.setDatabaseName(Path);
        const qint64 start = QDateTime::currentSecsSinceEpoch() - 60 * 86400;
        QSqlQuery q(db);
        ok = db.open() &&
             q.exec(QStringLiteral(
                        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < "
                        "%1), s(i, found, over) AS (SELECT i, %2 + i * %3 / %4, CASE WHEN i < %4 - "
                        "50 THEN %2 + i * %3 / %4 + 30 + i % 600 END FROM n) INSERT INTO splits "
                        "(network, address, server, count, last_seen_at, found_at, "
                        "last_missing_at, over_at, root, users) SELECT 'irc' || (i % 3) || "
                        "'.bench.example.net', 'irc' || (i % 3) || '.bench.example.net:6667', "
                        "CASE WHEN i % 100 = 99 THEN '' ELSE 'leaf' || (i % 300) || "
                        "'.bench.example.net' END, CASE WHEN i % 100 = 99 THEN 1 END, found - i % "
                        "7, found, over - i % 5, over, CASE WHEN i % 10 = 0 THEN 'leaf' || (i % "
                        "300) || '.bench.example.net' END, CASE WHEN i % 10 = 0 THEN i % 2000 END "
                        "FROM s")
                        .arg(Splits - 1)
                        .arg(start)
                        .arg(60 * 86400)
                        .arg(Splits));
        if (!ok)
            std::fprintf(stderr, "the history could not be filled: %s\n",
                         qPrintable(q.lastError().text()));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-fill"));
    return ok;
}
