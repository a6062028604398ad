#include "splits.h"

#include "core/detector.h"
#include "platform/report.h"
#include "platform/visible.h"
#include "sql_connection.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

namespace corvane {

namespace {

std::atomic<int> gReaders{0};

constexpr std::size_t kDrainAt = 64 * 1024;

void AppendDigits(std::string& Out, long long Value, int Width) {
    char buf[24];
    int n = 0;
    unsigned long long v = Value < 0 ? 0ULL - (unsigned long long)Value : (unsigned long long)Value;
    do {
        buf[n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0 || n < Width);
    if (Value < 0)
        Out += '-';
    while (n > 0)
        Out += buf[--n];
}

// As LocalTimeText ("2026-12-22 10:31:07") or, with Iso, as IsoTime writes the same second;
// the C library's look-up of the zone is many times cheaper than QDateTime's formatting.
void AppendLocalTime(std::string& Out, qint64 Unix, bool Iso) {
    const std::time_t t = std::time_t(Unix);
    std::tm tm{};
    if (qint64(t) != Unix || !::localtime_r(&t, &tm)) {
        const QDateTime at = QDateTime::fromSecsSinceEpoch(Unix);
        Out += (Iso ? IsoTime(at) : LocalTimeText(Unix)).toStdString();
        return;
    }
    AppendDigits(Out, tm.tm_year + 1900LL, 4);
    Out += '-';
    AppendDigits(Out, tm.tm_mon + 1, 2);
    Out += '-';
    AppendDigits(Out, tm.tm_mday, 2);
    Out += Iso ? 'T' : ' ';
    AppendDigits(Out, tm.tm_hour, 2);
    Out += ':';
    AppendDigits(Out, tm.tm_min, 2);
    Out += ':';
    AppendDigits(Out, tm.tm_sec, 2);
    if (!Iso)
        return;
    const long offset = tm.tm_gmtoff;
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    Out += offset < 0 ? '-' : '+';
    AppendDigits(Out, minutes / 60, 2);
    Out += ':';
    AppendDigits(Out, minutes % 60, 2);
}

void AppendCsvField(std::string& Out, const QByteArray& Bytes) {
    if (!Bytes.contains(',') && !Bytes.contains('"') && !Bytes.contains('\r') &&
        !Bytes.contains('\n')) {
        Out.append(Bytes.constData(), std::size_t(Bytes.size()));
        return;
    }
    Out += '"';
    for (const char c : Bytes) {
        if (c == '"')
            Out += '"';
        Out += c;
    }
    Out += '"';
}

void AppendJsonString(std::string& Out, const QByteArray& Bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    Out += '"';
    for (const char c : Bytes) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            Out += "\\\"";
            break;
        case '\\':
            Out += "\\\\";
            break;
        case '\n':
            Out += "\\n";
            break;
        case '\r':
            Out += "\\r";
            break;
        case '\t':
            Out += "\\t";
            break;
        default:
            if (u < 0x20) {
                Out += "\\u00";
                Out += kHex[u >> 4];
                Out += kHex[u & 15];
            } else {
                Out += c;
            }
        }
    }
    Out += '"';
}

// The table's header texts, and its padded columns: all but the last.
const char* const kTableHeader[] = {"Network", "Server", "Found", "Over", "Duration"};
constexpr qsizetype kTimeWidth = 19; // "2026-12-22 10:31:07"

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
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(FConnection);
    }
    return FOpen;
}

std::vector<TSplitRow> THistoryReader::SplitsAfter(qint64 AfterId) {
    std::vector<TSplitRow> rows;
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
        if (!over.isNull())
            r.OverAt = over.toLongLong();
        rows.push_back(std::move(r));
    }
    if (q.lastError().isValid())
        FError = SqlErrorText(q.lastError());
    return rows;
}

std::vector<std::pair<qint64, qint64>> THistoryReader::OversOf(const std::vector<qint64>& Ids) {
    std::vector<std::pair<qint64, qint64>> out;
    if (Ids.empty() || !Ready())
        return out;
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

bool THistoryReader::EachNewestFirst(const std::function<bool(const TSplitRow&)>& Row,
                                     std::optional<TSplitKey> From) {
    FError.clear();
    if (!Ready())
        return FError.isEmpty();
    QSqlQuery q(QSqlDatabase::database(FConnection, false));
    q.setForwardOnly(true);
    // The index on found_at holds the id as well: read backwards it is this order, no sort,
    // and a page starts with a seek in it.
    const QString sql =
        QStringLiteral("SELECT id, network, server, found_at, over_at FROM splits "
                       "%1 ORDER BY found_at DESC, id DESC")
            .arg(From ? QStringLiteral("WHERE (found_at, id) <= (?, ?)") : QString());
    if (!q.prepare(sql)) {
        FError = SqlErrorText(q.lastError());
        return false;
    }
    if (From) {
        q.bindValue(0, From->FoundAt);
        q.bindValue(1, From->Id);
    }
    if (!q.exec()) {
        FError = SqlErrorText(q.lastError());
        return false;
    }
    TSplitRow r;
    while (q.next()) {
        r.Id = q.value(0).toLongLong();
        r.Network = q.value(1).toString();
        r.Server = q.value(2).toString();
        r.FoundAt = q.value(3).toLongLong();
        const QVariant over = q.value(4);
        r.OverAt = over.isNull() ? std::nullopt : std::optional<qint64>(over.toLongLong());
        if (!Row(r))
            return true;
    }
    if (q.lastError().isValid()) {
        FError = SqlErrorText(q.lastError());
        return false;
    }
    return true;
}

qint64 THistoryReader::LastId() {
    if (!Ready())
        return 0;
    QSqlQuery q(QSqlDatabase::database(FConnection, false));
    if (!q.exec(QStringLiteral("SELECT max(id) FROM splits")) || !q.next()) {
        FError = SqlErrorText(q.lastError());
        return 0;
    }
    return q.value(0).toLongLong();
}

std::optional<TTableShape> THistoryReader::TableShape() {
    FError.clear();
    TTableShape shape;
    if (!Ready())
        return FError.isEmpty() ? std::optional(shape) : std::nullopt;
    const QSqlDatabase db = QSqlDatabase::database(FConnection, false);
    const auto widest = [&](const QString& sql, qsizetype& width) {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.exec(sql)) {
            FError = SqlErrorText(q.lastError());
            return false;
        }
        while (q.next()) {
            shape.AnyRow = true;
            width = std::max(width, VisibleText(q.value(0).toString()).size());
        }
        return true;
    };
    if (!widest(QStringLiteral("SELECT DISTINCT network FROM splits"), shape.Network) ||
        !widest(QStringLiteral("SELECT DISTINCT server FROM splits"), shape.Server))
        return std::nullopt;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT EXISTS (SELECT 1 FROM splits WHERE over_at IS NOT NULL)")) ||
        !q.next()) {
        FError = SqlErrorText(q.lastError());
        return std::nullopt;
    }
    shape.AnyOver = q.value(0).toBool();
    return shape;
}

bool THistoryReader::Changed() {
    if (!Ready())
        return false;
    QSqlQuery q(QSqlDatabase::database(FConnection, false));
    if (!q.exec(QStringLiteral("PRAGMA data_version")) || !q.next())
        return true;
    const qint64 v = q.value(0).toLongLong();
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

void TTableShape::Take(const TSplitRow& Row) {
    AnyRow = true;
    AnyOver = AnyOver || Row.OverAt.has_value();
    Network = std::max(Network, VisibleText(Row.Network).size());
    Server = std::max(Server, VisibleText(Row.Server).size());
}

TSplitsWriter::TSplitsWriter(TForm Form, TDrain Drain, TTableShape Shape)
    : FForm(Form), FDrain(std::move(Drain)), FShape(Shape) {}

void TSplitsWriter::Begin() {
    FBegun = true;
    switch (FForm) {
    case TForm::Table: {
        const qsizetype content[] = {FShape.Network, FShape.Server, FShape.AnyRow ? kTimeWidth : 0,
                                     FShape.AnyOver ? kTimeWidth : 0};
        for (int i = 0; i < 4; ++i) {
            const auto header = qsizetype(std::strlen(kTableHeader[i]));
            FWidth[i] = std::max(content[i], header);
            FOut += kTableHeader[i];
            FOut.append(std::size_t(FWidth[i] + 2 - header), ' ');
        }
        FOut += kTableHeader[4];
        FOut += '\n';
        break;
    }
    case TForm::Csv:
        FOut += "network,server,found,over,duration\r\n";
        break;
    case TForm::Json:
        break;
    }
}

void TSplitsWriter::Row(const TSplitRow& Row) {
    if (!FBegun)
        Begin();
    switch (FForm) {
    case TForm::Table:
        TableRow(Row);
        break;
    case TForm::Csv:
        CsvRow(Row);
        break;
    case TForm::Json:
        JsonRow(Row);
        break;
    }
    ++FRows;
    if (FOut.size() >= kDrainAt)
        FDrain(FOut);
}

void TSplitsWriter::End() {
    // A header alone would read as a fault; CSV keeps its header, which a reader needs.
    if (FForm == TForm::Table && FRows == 0) {
        FOut += "No splits recorded yet\n";
        FDrain(FOut);
        return;
    }
    if (!FBegun)
        Begin();
    if (FForm == TForm::Json)
        FOut += FRows == 0 ? "[]\n" : "\n]\n";
    FDrain(FOut);
}

void TSplitsWriter::TableRow(const TSplitRow& Row) {
    const auto padded = [this](const QString& Name, qsizetype Width, QString& Last,
                               std::string& LastOut) {
        if (LastOut.empty() || Name != Last) {
            const QString visible = VisibleText(Name);
            Last = Name;
            LastOut = visible.toStdString();
            LastOut.append(std::size_t(std::max<qsizetype>(Width - visible.size(), 0) + 2), ' ');
        }
        FOut += LastOut;
    };
    padded(Row.Network, FWidth[0], FNetwork, FNetworkOut);
    padded(Row.Server, FWidth[1], FServer, FServerOut);
    const auto time = [this](qint64 Unix, qsizetype Width) {
        const std::size_t from = FOut.size();
        AppendLocalTime(FOut, Unix, false);
        FOut.append(std::size_t(std::max<qsizetype>(Width - qsizetype(FOut.size() - from), 0) + 2),
                    ' ');
    };
    time(Row.FoundAt, FWidth[2]);
    if (Row.OverAt)
        time(*Row.OverAt, FWidth[3]);
    else
        FOut.append(std::size_t(FWidth[3] + 2), ' ');
    FOut += DurationText(Row).toStdString();
    FOut += '\n';
}

void TSplitsWriter::CsvRow(const TSplitRow& Row) {
    AppendCsvField(FOut, Row.Network.toUtf8());
    FOut += ',';
    AppendCsvField(FOut, Row.Server.toUtf8());
    FOut += ',';
    AppendLocalTime(FOut, Row.FoundAt, true);
    FOut += ',';
    if (Row.OverAt) {
        AppendLocalTime(FOut, *Row.OverAt, true);
        FOut += ',';
        AppendDigits(FOut, *Row.OverAt - Row.FoundAt, 1);
    } else {
        FOut += ',';
    }
    FOut += "\r\n";
}

void TSplitsWriter::JsonRow(const TSplitRow& Row) {
    FOut += FRows == 0 ? "[\n  {\"network\": " : ",\n  {\"network\": ";
    AppendJsonString(FOut, Row.Network.toUtf8());
    FOut += ", \"server\": ";
    AppendJsonString(FOut, Row.Server.toUtf8());
    FOut += ", \"found\": \"";
    AppendLocalTime(FOut, Row.FoundAt, true);
    if (Row.OverAt) {
        FOut += "\", \"over\": \"";
        AppendLocalTime(FOut, *Row.OverAt, true);
        FOut += "\", \"duration\": ";
        AppendDigits(FOut, *Row.OverAt - Row.FoundAt, 1);
        FOut += '}';
    } else {
        FOut += "\", \"over\": null, \"duration\": null}";
    }
}

QString SplitsTable(const std::vector<TSplitRow>& Rows) {
    TTableShape shape;
    for (const TSplitRow& r : Rows)
        shape.Take(r);
    std::string out;
    TSplitsWriter writer(
        TSplitsWriter::TForm::Table, [&out](std::string& Bytes) { out += Bytes, Bytes.clear(); },
        shape);
    for (const TSplitRow& r : Rows)
        writer.Row(r);
    writer.End();
    return QString::fromStdString(out);
}

namespace {

QByteArray Written(TSplitsWriter::TForm Form, const std::vector<TSplitRow>& Rows) {
    QByteArray out;
    TSplitsWriter writer(Form, [&out](std::string& Bytes) {
        out.append(Bytes.data(), qsizetype(Bytes.size()));
        Bytes.clear();
    });
    for (const TSplitRow& r : Rows)
        writer.Row(r);
    writer.End();
    return out;
}

} // namespace

QByteArray SplitsCsv(const std::vector<TSplitRow>& Rows) {
    return Written(TSplitsWriter::TForm::Csv, Rows);
}

QByteArray SplitsJson(const std::vector<TSplitRow>& Rows) {
    return Written(TSplitsWriter::TForm::Json, Rows);
}

} // namespace corvane
