/*
 * Reads the splits through a connection that is opened on first use, and writes rows out as a text
 * table, CSV or JSON. Each query goes through Ready() first, so a file that appears later is
 * picked up by the next call. SplitsAfter fetches rows by id, OversOf the end times of rows the
 * caller already holds, and Changed tells whether asking again is worthwhile. The formatting
 * functions touch no reader state and keep the order of the rows they get.
 */
#include "splits.h"

#include "core/detector.h"
#include "platform/report.h"
#include "platform/visible.h"
#include "sql_connection.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <atomic>

namespace corvane {

namespace {

// Numbers the readers so that each gets its own connection name, as Qt keeps connections in one
// process-wide registry; atomic, since readers may be made on different threads.
std::atomic<int> gReaders{0};

} // namespace

THistoryReader::THistoryReader(QString Path)
    : FPath(std::move(Path)),
      FConnection(QStringLiteral("corvane-history-reader-%1").arg(++gReaders)) {}

THistoryReader::~THistoryReader() {
    if (!FOpen)
        return;
    DropConnection(FConnection);
}

bool THistoryReader::Ready() {
    if (FOpen)
        return true;
    // Opening a missing file would make an empty one; the writer makes it.
    if (!QFileInfo::exists(FPath))
        return false;
    QSqlDatabase db = OpenSqlite(FConnection, FPath);
    FOpen = db.isOpen();
    if (!FOpen) {
        FError = SqlErrorText(db.lastError());
        // The handle is let go before the name is removed, as Qt requires; with the name gone, the
        // next call can add it afresh and try again.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(FConnection);
    }
    return FOpen;
}

std::vector<TSplitRow> THistoryReader::SplitsAfter(qint64 AfterId) {
    std::vector<TSplitRow> rows;
    // Cleared before Ready(), which may set it; a missing file returns no rows and leaves it
    // empty.
    FError.clear();
    if (!Ready())
        return rows;
    QSqlQuery q(QSqlDatabase::database(FConnection, false));
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral("SELECT id, network, server, found_at, over_at FROM splits "
                                  "WHERE id > ? ORDER BY id"))) {
        FError = SqlErrorText(q.lastError());
        return rows;
    }
    q.bindValue(0, AfterId);
    if (!q.exec()) {
        FError = SqlErrorText(q.lastError());
        return rows;
    }
    // Most rows name the same few networks and servers: they share one copy of each name.
    QHash<QString, QString> names;
    const auto shared = [&names](const QString& s) {
        auto it = names.constFind(s);
        if (it == names.cend())
            it = names.insert(s, s);
        return it.value();
    };
    while (q.next()) {
        TSplitRow r;
        r.Id = q.value(0).toLongLong();
        r.Network = shared(q.value(1).toString());
        r.Server = shared(q.value(2).toString());
        r.FoundAt = q.value(3).toLongLong();
        const QVariant over = q.value(4);
        // NULL must be told apart first: toLongLong() would turn it into 0, an end in 1970.
        if (!over.isNull())
            r.OverAt = over.toLongLong();
        rows.push_back(std::move(r));
    }
    // next() returns false both at the end and on an error; rows read before an error are still
    // returned.
    if (q.lastError().isValid())
        FError = SqlErrorText(q.lastError());
    return rows;
}

std::vector<std::pair<qint64, qint64>> THistoryReader::OversOf(const std::vector<qint64>& Ids) {
    std::vector<std::pair<qint64, qint64>> out;
    if (Ids.empty() || !Ready())
        return out;
    // The ids go into the statement text in slices: 1200 ids make three queries, of 500, 500 and
    // 200.
    constexpr std::size_t kChunk = 500;
    for (std::size_t from = 0; from < Ids.size(); from += kChunk) {
        QStringList list;
        for (std::size_t i = from; i < std::min(Ids.size(), from + kChunk); ++i)
            list << QString::number(Ids[i]);
        QSqlQuery q(QSqlDatabase::database(FConnection, false));
        q.setForwardOnly(true);
        if (!q.exec(QStringLiteral("SELECT id, over_at FROM splits WHERE over_at IS NOT NULL "
                                   "AND id IN (%1)")
                        .arg(list.join(QLatin1Char(','))))) {
            FError = SqlErrorText(q.lastError());
            return out;
        }
        while (q.next())
            out.emplace_back(q.value(0).toLongLong(), q.value(1).toLongLong());
    }
    return out;
}

bool THistoryReader::Changed() {
    if (!Ready())
        return false;
    QSqlQuery q(QSqlDatabase::database(FConnection, false));
    // A failed query counts as changed, so the caller reads again rather than miss rows.
    if (!q.exec(QStringLiteral("PRAGMA data_version")) || !q.next())
        return true;
    const qint64 v = q.value(0).toLongLong();
    // FDataVersion starts empty, which differs from any number, so the first successful call
    // reports a change. SQLite's value is comparable only within one connection, and commits made
    // through that same connection do not move it.
    const bool changed = FDataVersion != v;
    FDataVersion = v;
    return changed;
}

void SortNewestFirst(std::vector<TSplitRow>& Rows) {
    std::sort(Rows.begin(), Rows.end(), [](const TSplitRow& a, const TSplitRow& b) {
        return a.FoundAt != b.FoundAt ? a.FoundAt > b.FoundAt : a.Id > b.Id;
    });
}

QString LocalTimeText(qint64 Unix) {
    return QDateTime::fromSecsSinceEpoch(Unix).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString DurationText(const TSplitRow& Row) {
    if (!Row.OverAt)
        return QStringLiteral("still split");
    return ToQ(TDetector::DurationText(std::chrono::seconds(*Row.OverAt - Row.FoundAt)));
}

QString SplitsTable(const std::vector<TSplitRow>& Rows) {
    std::vector<QStringList> cells;
    cells.push_back({QStringLiteral("Network"), QStringLiteral("Server"), QStringLiteral("Found"),
                     QStringLiteral("Over"), QStringLiteral("Duration")});
    for (const TSplitRow& r : Rows)
        cells.push_back({VisibleText(r.Network), VisibleText(r.Server), LocalTimeText(r.FoundAt),
                         r.OverAt ? LocalTimeText(*r.OverAt) : QString(), DurationText(r)});
    std::vector<qsizetype> width(5, 0);
    for (const QStringList& row : cells) {
        for (int i = 0; i < 5; ++i)
            width[i] = std::max(width[i], row[i].size());
    }
    QString out;
    for (const QStringList& row : cells) {
        QString line;
        // The widest cell keeps two blanks after it: a column 6 wide is padded to 8. The last
        // column gets none.
        for (int i = 0; i < 5; ++i)
            line += i < 4 ? row[i].leftJustified(width[i] + 2) : row[i];
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        out += line + QLatin1Char('\n');
    }
    return out;
}

QByteArray SplitsCsv(const std::vector<TSplitRow>& Rows) {
    const auto field = [](const QString& s) {
        QByteArray b = s.toUtf8();
        // A name such as a"b becomes "a""b": the quotes inside are doubled before the outer pair
        // is added.
        if (b.contains(',') || b.contains('"') || b.contains('\r') || b.contains('\n'))
            b = '"' + b.replace('"', "\"\"") + '"';
        return b;
    };
    QByteArray out = "network,server,found,over,duration\r\n";
    for (const TSplitRow& r : Rows) {
        out += field(r.Network) + ',' + field(r.Server) + ',' +
               IsoTime(QDateTime::fromSecsSinceEpoch(r.FoundAt)).toUtf8() + ',';
        // A lasting split adds one comma to the one after found, so the record ends in two empty
        // fields and still has five.
        if (r.OverAt)
            out += IsoTime(QDateTime::fromSecsSinceEpoch(*r.OverAt)).toUtf8() + ',' +
                   QByteArray::number(*r.OverAt - r.FoundAt);
        else
            out += ',';
        out += "\r\n";
    }
    return out;
}

QByteArray SplitsJson(const std::vector<TSplitRow>& Rows) {
    QJsonArray array;
    for (const TSplitRow& r : Rows) {
        QJsonObject o;
        o.insert(QStringLiteral("network"), r.Network);
        o.insert(QStringLiteral("server"), r.Server);
        o.insert(QStringLiteral("found"), IsoTime(QDateTime::fromSecsSinceEpoch(r.FoundAt)));
        // QJsonValue() is null, not undefined, so the member stays in the object; insert() would
        // drop an undefined one.
        o.insert(QStringLiteral("over"),
                 r.OverAt ? QJsonValue(IsoTime(QDateTime::fromSecsSinceEpoch(*r.OverAt)))
                          : QJsonValue());
        o.insert(QStringLiteral("duration"),
                 r.OverAt ? QJsonValue(double(*r.OverAt - r.FoundAt)) : QJsonValue());
        array.append(o);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

} // namespace corvane
