/*
 * Reads the splits table of a history file and turns its rows into text. THistoryReader opens the
 * file at the first query, settles then which columns it has, and sends its later queries over the
 * same named connection; what fails leaves its text in FError. TTableShape, filled by queries or
 * row by row, holds the column widths, which the table form needs before its first line.
 * TSplitsWriter takes rows one at a time, gathers bytes in FOut and hands them in pieces to a
 * drain callback, until End closes the output. SplitsTable, SplitsCsv and SplitsJson run that
 * writer over rows already in memory.
 */
#include "splits.h"

#include "core/detector.h"
#include "platform/report.h"
#include "platform/visible.h"
#include "sql_connection.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

namespace corvane {

namespace {

// Qt keeps its database connections in one registry for the whole process, by name, so each reader
// takes a number of its own; atomic, as readers may be made on different threads.
std::atomic<int> gReaders{0};

// The columns of a split as ReadRow takes them, in its order, each with what stands for it in a
// file of a version before it. A file of the first version has no evidence but the times of its
// lines, which stand for it, as its migration fills them.
struct TColumn {
    const char* Name;
    // An SQL expression, either another column or a literal, put in the SELECT where Name is
    // absent.
    const char* Before;
};
// The order is a contract with ReadRow, which reads by position 0 to 12. For a first-version row
// found at 100 and over at 160, last_seen_at reads as 100 and last_missing_at as 160.
constexpr TColumn kColumns[] = {
    {"id", "id"},
    {"network", "network"},
    {"server", "server"},
    {"found_at", "found_at"},
    {"over_at", "over_at"},
    {"address", "network"},
    {"count", "NULL"},
    {"last_seen_at", "found_at"},
    {"last_missing_at", "over_at"},
    {"end_unknown", "0"},
    {"end_blind", "0"},
    {"root", "NULL"},
    {"users", "NULL"},
};

// Keeps NULL apart from zero, which toLongLong alone would make of it.
std::optional<qint64> OptionalOf(const QVariant& V) {
    return V.isNull() ? std::nullopt : std::optional<qint64>(V.toLongLong());
}

// Sets all thirteen fields even where a column is NULL, so that EachNewestFirst can reuse one row
// object without a value of the row before staying in it.
void ReadRow(const QSqlQuery& Q, TSplitRow& R) {
    R.Id = Q.value(0).toLongLong();
    R.Network = Q.value(1).toString();
    R.Server = Q.value(2).toString();
    R.FoundAt = Q.value(3).toLongLong();
    R.OverAt = OptionalOf(Q.value(4));
    R.Address = Q.value(5).toString();
    const QVariant count = Q.value(6);
    R.Count = count.isNull() ? std::nullopt : std::optional<int>(count.toInt());
    R.LastSeenAt = OptionalOf(Q.value(7));
    R.LastMissingAt = OptionalOf(Q.value(8));
    R.EndUnknown = Q.value(9).toInt() != 0;
    R.EndBlind = Q.value(10).toInt() != 0;
    R.Root = Q.value(11).toString();
    R.Users = OptionalOf(Q.value(12));
}

// Row drains FOut once it holds this many bytes, which spares a call for each row. The size is
// looked at after a whole row, so a piece may be somewhat longer.
constexpr std::size_t kDrainAt = 64 * 1024;

// Pads with zeros to at least Width digits, the sign not counted: 7 with Width 2 gives "07", -5
// with Width 1 gives "-5".
void AppendDigits(std::string& Out, long long Value, int Width) {
    // Room for the 20 digits of the largest 64-bit value; the padding zeros go here too, so Width
    // must stay within 24.
    char buf[24];
    int n = 0;
    // Negated as unsigned, because the least long long has no positive counterpart and negating it
    // as signed would overflow.
    unsigned long long v = Value < 0 ? 0ULL - (unsigned long long)Value : (unsigned long long)Value;
    // The digits come out last first and are written back to front below. The body runs at least
    // once, so that zero gives a digit.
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
    // The first test catches a time_t too narrow for the value, the second a year that does not
    // fit in tm; both take the slower Qt way.
    if (qint64(t) != Unix || !::localtime_r(&t, &tm)) {
        const QDateTime at = QDateTime::fromSecsSinceEpoch(Unix);
        Out += (Iso ? IsoTime(at) : LocalTimeText(Unix)).toStdString();
        return;
    }
    // tm counts years from 1900 and months from 0: December 2026 arrives as 126 and 11.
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
    // Seconds east of UTC at that very moment, summer time included. The sign is taken off before
    // dividing: -12600 becomes 210 minutes and is written "-03:30".
    const long offset = tm.tm_gmtoff;
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    Out += offset < 0 ? '-' : '+';
    AppendDigits(Out, minutes / 60, 2);
    Out += ':';
    AppendDigits(Out, minutes % 60, 2);
}

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside:
// a"b becomes "a""b". Looking at single bytes is enough, as UTF-8 never uses ASCII bytes inside a
// longer character.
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

// Expects UTF-8; bytes of longer characters pass through unchanged, since JSON demands escapes
// only for the quote, the backslash and control characters.
void AppendJsonString(std::string& Out, const QByteArray& Bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    Out += '"';
    for (const char c : Bytes) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters below without this cast.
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

// Opens nothing yet: the file may not exist, and Ready tries at each query until it does.
THistoryReader::THistoryReader(QString Path)
    : FPath(std::move(Path)),
      FConnection(QStringLiteral("corvane-history-reader-%1").arg(++gReaders)) {}

// Without FOpen there is no connection to drop, as Ready removes the one it failed to open.
THistoryReader::~THistoryReader() {
    if (!FOpen)
        return;
    DropConnection(FConnection);
}

// Each query passes through here first. False with FError still empty means there is no file yet,
// which callers treat as an empty history; false with a text means that opening failed. Either way
// the next call tries again.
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
        // Qt wants no handle left on a connection when it is removed, so db is emptied first. The
        // name is then free for the next try.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(FConnection);
        return false;
    }
    // The file's own columns: what it lacks is read as its migration would fill it.
    QSqlQuery q(db);
    QSet<QString> present;
    if (q.exec(QStringLiteral("SELECT name FROM pragma_table_info('splits')"))) {
        while (q.next())
            present.insert(q.value(0).toString());
    }
    QStringList columns;
    for (const TColumn& c : kColumns)
        columns << QLatin1String(present.contains(QLatin1String(c.Name)) ? c.Name : c.Before);
    FColumns = columns.join(QStringLiteral(", "));
    // TableShape names the count column in a query of its own, outside FColumns, and must know
    // whether it exists.
    FCounted = present.contains(QStringLiteral("count"));
    return FOpen;
}

// Gives the rows with an id above AfterId, lowest first, so a caller can pass the last id it has
// and get only what was added. If reading breaks off midway, the rows read so far are returned
// with FError set; the result alone does not tell success.
std::vector<TSplitRow> THistoryReader::SplitsAfter(qint64 AfterId) {
    std::vector<TSplitRow> rows;
    FError.clear();
    if (!Ready())
        return rows;
    QSqlQuery q(QSqlDatabase::database(FConnection, false));
    // Lets Qt drop each row once it is passed instead of caching the whole result.
    q.setForwardOnly(true);
    if (!q.prepare(
            QStringLiteral("SELECT %1 FROM splits WHERE id > ? ORDER BY id").arg(FColumns))) {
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
    // QString shares its buffer between copies. Handing back the stored copy lets the row's own
    // buffer go, so 10,000 rows of one network hold its name once; the buffers outlive the map,
    // being counted by reference.
    const auto shared = [&names](const QString& s) {
        auto it = names.constFind(s);
        if (it == names.cend())
            it = names.insert(s, s);
        return it.value();
    };
    while (q.next()) {
        TSplitRow r;
        ReadRow(q, r);
        r.Network = shared(r.Network);
        r.Server = shared(r.Server);
        r.Address = shared(r.Address);
        rows.push_back(std::move(r));
    }
    if (q.lastError().isValid())
        FError = SqlErrorText(q.lastError());
    return rows;
}

// Tells which of the given splits are over by now, with their full rows. Ids still open or not in
// the table are left out, and the order is not that of Ids. After a failed query the rows gathered
// before it are returned.
std::vector<TSplitRow> THistoryReader::OversOf(const std::vector<qint64>& Ids) {
    std::vector<TSplitRow> out;
    if (Ids.empty() || !Ready())
        return out;
    // Bounds the length of one statement: 1200 ids are asked for in lists of 500, 500 and 200.
    constexpr std::size_t kChunk = 500;
    for (std::size_t from = 0; from < Ids.size(); from += kChunk) {
        QStringList list;
        for (std::size_t i = from; i < std::min(Ids.size(), from + kChunk); ++i)
            list << QString::number(Ids[i]);
        QSqlQuery q(QSqlDatabase::database(FConnection, false));
        q.setForwardOnly(true);
        if (!q.exec(QStringLiteral("SELECT %1 FROM splits WHERE over_at IS NOT NULL AND id IN (%2)")
                        .arg(FColumns, list.join(QLatin1Char(','))))) {
            FError = SqlErrorText(q.lastError());
            return out;
        }
        while (q.next()) {
            TSplitRow r;
            ReadRow(q, r);
            out.push_back(std::move(r));
        }
    }
    return out;
}

// Hands over rows one by one without gathering them. The callback gets the same object each time
// and must copy what it keeps; when it returns false the reading stops, which still counts as
// success. From is included: starting at (100, 7), the row found at 100 with id 7 comes first,
// then (100, 5), then (90, 9), while (100, 8) is passed over.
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
        QStringLiteral("SELECT %1 FROM splits %2 ORDER BY found_at DESC, id DESC")
            .arg(FColumns, From ? QStringLiteral("WHERE (found_at, id) <= (?, ?)") : QString());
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
        ReadRow(q, r);
        if (!Row(r))
            return true;
    }
    // next() returns false at the end and on a fault alike; only lastError tells them apart.
    if (q.lastError().isValid()) {
        FError = SqlErrorText(q.lastError());
        return false;
    }
    return true;
}

// max(id) of an empty table is NULL, which reads as 0, the same answer as for a missing file or a
// failed query.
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

// Finds the widths by query, so that a long history can be written row by row without being held
// in memory first. A missing file gives an empty shape; no value means that a query failed.
std::optional<TTableShape> THistoryReader::TableShape() {
    FError.clear();
    TTableShape shape;
    if (!Ready())
        return FError.isEmpty() ? std::optional(shape) : std::nullopt;
    const QSqlDatabase db = QSqlDatabase::database(FConnection, false);
    // The queries use DISTINCT, so each name is measured once however many rows bear it. The
    // measure is of the visible text, as TableRow prints it.
    const auto widest = [&](const QString& sql, qsizetype& width) {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.exec(sql)) {
            FError = SqlErrorText(q.lastError());
            return false;
        }
        while (q.next()) {
            shape.AnyRow = true;
            // A second column is a count: the name as a split no listing named shows it.
            TSplitRow r;
            r.Server = q.value(0).toString();
            if (q.record().count() > 1 && !q.value(1).isNull())
                r.Count = q.value(1).toInt();
            width = std::max(width, VisibleText(ServerText(r)).size());
        }
        return true;
    };
    if (!widest(QStringLiteral("SELECT DISTINCT network FROM splits"), shape.Network) ||
        !widest(FCounted ? QStringLiteral("SELECT DISTINCT server, count FROM splits")
                         : QStringLiteral("SELECT DISTINCT server FROM splits"),
                shape.Server))
        return std::nullopt;
    QSqlQuery q(db);
    // EXISTS stops at the first split that is over, and yields one row whatever the table holds,
    // so a failing next() here is a fault.
    if (!q.exec(QStringLiteral("SELECT EXISTS (SELECT 1 FROM splits WHERE over_at IS NOT NULL)")) ||
        !q.next()) {
        FError = SqlErrorText(q.lastError());
        return std::nullopt;
    }
    shape.AnyOver = q.value(0).toBool();
    return shape;
}

// SQLite's data_version moves when another connection commits to the file, so this notices new
// writes without reading the table. The number means something only within one connection.
bool THistoryReader::Changed() {
    if (!Ready())
        return false;
    QSqlQuery q(QSqlDatabase::database(FConnection, false));
    // When the question itself fails the answer is yes, so that the caller reads again and meets
    // the fault there.
    if (!q.exec(QStringLiteral("PRAGMA data_version")) || !q.next())
        return true;
    const qint64 v = q.value(0).toLongLong();
    const bool changed = FDataVersion != v;
    FDataVersion = v;
    return changed;
}

// The same order as the query in EachNewestFirst: splits found in the same second go by the higher
// id.
void SortNewestFirst(std::vector<TSplitRow>& Rows) {
    std::sort(Rows.begin(), Rows.end(), [](const TSplitRow& a, const TSplitRow& b) {
        return a.FoundAt != b.FoundAt ? a.FoundAt > b.FoundAt : a.Id > b.Id;
    });
}

QString LocalTimeText(qint64 Unix) {
    return QDateTime::fromSecsSinceEpoch(Unix).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// A bound stays empty where the row cannot tell it: a split still open has no Most. Found at 100,
// last seen at 90, last missing at 155 and over at 160 gives 155 - 100 = 55 at least and 160 - 90
// = 70 at most. The same row without its over time gives 54 at least.
TDurationBounds BoundsOf(const TSplitRow& Row) {
    TDurationBounds b;
    // An over row's times were set to the line's bounds; those of a row left at a stop are the
    // stop and the found time each cut to its second, so the found time may be up to a second
    // later.
    if (Row.LastMissingAt)
        b.Least = std::max<qint64>(0, *Row.LastMissingAt - Row.FoundAt - (Row.OverAt ? 0 : 1));
    else if (Row.OverAt)
        b.Least = *Row.OverAt - Row.FoundAt;
    // At a blind end the upper bound holds too, though the text says only the lower.
    if (Row.OverAt)
        b.Most = *Row.OverAt - Row.LastSeenAt.value_or(Row.FoundAt);
    return b;
}

QString DurationText(const TSplitRow& Row) {
    if (!Row.OverAt)
        return Row.EndUnknown ? QStringLiteral("unknown") : QStringLiteral("still split");
    // OverAt is set from here on, so BoundsOf has filled both bounds and they may be dereferenced.
    const TDurationBounds b = BoundsOf(Row);
    if (Row.EndBlind)
        return QStringLiteral("at least ") + ToQ(DurationText(std::chrono::seconds(*b.Least)));
    // Bounds of 55 and 70 are told as a range. A gap of one second is no more than the rounding of
    // the times, so a single figure is given.
    if (*b.Most - *b.Least > 1)
        return ToQ(
            DurationRangeText(std::chrono::seconds(*b.Least), std::chrono::seconds(*b.Most)));
    return ToQ(DurationText(std::chrono::seconds(*Row.OverAt - Row.FoundAt)));
}

// A split known only by a count gets a text in place of its name: a count of 3 gives "3 servers
// (name not seen)". With neither name nor count the result is empty.
QString ServerText(const TSplitRow& Row) {
    if (!Row.Server.isEmpty() || !Row.Count)
        return Row.Server;
    return *Row.Count == 1 ? QStringLiteral("1 server (name not seen)")
                           : QStringLiteral("%1 servers (name not seen)").arg(*Row.Count);
}

// Does for rows in memory what TableShape does by query; both must measure the very text that
// TableRow prints, or the columns would not line up.
void TTableShape::Take(const TSplitRow& Row) {
    AnyRow = true;
    AnyOver = AnyOver || Row.OverAt.has_value();
    Network = std::max(Network, VisibleText(Row.Network).size());
    Server = std::max(Server, VisibleText(ServerText(Row)).size());
}

// Only the table form uses Shape, so the other forms can leave it out.
TSplitsWriter::TSplitsWriter(TForm Form, TDrain Drain, TTableShape Shape)
    : FForm(Form), FDrain(std::move(Drain)), FShape(Shape) {}

// Called at the first row or by End, not by the constructor, so that an empty table can be
// replaced by a message. The JSON form writes nothing here, as JsonRow and End place the brackets.
void TSplitsWriter::Begin() {
    FBegun = true;
    switch (FForm) {
    case TForm::Table: {
        const qsizetype content[] = {FShape.Network, FShape.Server, FShape.AnyRow ? kTimeWidth : 0,
                                     FShape.AnyOver ? kTimeWidth : 0};
        for (int i = 0; i < 4; ++i) {
            const auto header = qsizetype(std::strlen(kTableHeader[i]));
            // Never narrower than the header, so the count of spaces below cannot wrap around. A
            // widest network of 9 characters under the 7 of "Network" gives 9 + 2 - 7 = 4 spaces.
            FWidth[i] = std::max(content[i], header);
            FOut += kTableHeader[i];
            FOut.append(std::size_t(FWidth[i] + 2 - header), ' ');
        }
        FOut += kTableHeader[4];
        FOut += '\n';
        break;
    }
    case TForm::Csv:
        // The names must keep the order in which CsvRow writes its fields.
        FOut += "network,server,found,over,duration,address,count,last_seen,last_missing,"
                "duration_min_s,duration_max_s,end_unknown,root,users,end_blind\r\n";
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
    // Counted after the row is written, because JsonRow takes a count of 0 as the sign to open the
    // array.
    ++FRows;
    // The drain must empty the string it is given, or the same bytes would be handed over again
    // with the next piece.
    if (FOut.size() >= kDrainAt)
        FDrain(FOut);
}

// Must be called once after the last row: the bytes below kDrainAt are still in FOut, and JSON
// still lacks its closing bracket.
void TSplitsWriter::End() {
    // A header alone would read as a fault; CSV keeps its header, which a reader needs.
    if (FForm == TForm::Table && FRows == 0) {
        FOut += "No splits recorded yet\n";
        FDrain(FOut);
        return;
    }
    if (!FBegun)
        Begin();
    // A JSON row ends without a line break, since a comma may have to follow it; the break comes
    // here, before the bracket.
    if (FForm == TForm::Json)
        FOut += FRows == 0 ? "[]\n" : "\n]\n";
    FDrain(FOut);
}

void TSplitsWriter::TableRow(const TSplitRow& Row) {
    // Keeps the last name of a column with its padded output, so a run of rows of one network
    // converts the name once.
    const auto padded = [this](const QString& Name, qsizetype Width, QString& Last,
                               std::string& LastOut) {
        // LastOut is empty only before the first use, as it later holds at least the two spaces.
        // Without this test an empty first name would equal the untouched Last and be written with
        // no padding.
        if (LastOut.empty() || Name != Last) {
            const QString visible = VisibleText(Name);
            Last = Name;
            LastOut = visible.toStdString();
            // Counts characters of the QString, not UTF-8 bytes, so accented letters do not shift
            // the columns. A name wider than the shape gets just the two spaces.
            LastOut.append(std::size_t(std::max<qsizetype>(Width - visible.size(), 0) + 2), ' ');
        }
        FOut += LastOut;
    };
    padded(Row.Network, FWidth[0], FNetwork, FNetworkOut);
    padded(ServerText(Row), FWidth[1], FServer, FServerOut);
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

// The helpers write the comma before their value, so a missing value leaves an empty field and
// each row keeps its 15 fields. The server is written as stored, without the text for unseen
// names, as the count has a field of its own.
void TSplitsWriter::CsvRow(const TSplitRow& Row) {
    const auto number = [this](const std::optional<qint64>& N) {
        FOut += ',';
        if (N)
            AppendDigits(FOut, *N, 1);
    };
    const auto time = [this](const std::optional<qint64>& T) {
        FOut += ',';
        if (T)
            AppendLocalTime(FOut, *T, true);
    };
    AppendCsvField(FOut, Row.Network.toUtf8());
    FOut += ',';
    AppendCsvField(FOut, Row.Server.toUtf8());
    FOut += ',';
    AppendLocalTime(FOut, Row.FoundAt, true);
    time(Row.OverAt);
    number(Row.OverAt ? std::optional(*Row.OverAt - Row.FoundAt) : std::nullopt);
    FOut += ',';
    AppendCsvField(FOut, Row.Address.toUtf8());
    number(Row.Count);
    time(Row.LastSeenAt);
    time(Row.LastMissingAt);
    const TDurationBounds b = BoundsOf(Row);
    number(b.Least);
    number(b.Most);
    // Brings the commas on both sides of the flag; the root follows directly.
    FOut += Row.EndUnknown ? ",1," : ",0,";
    AppendCsvField(FOut, Row.Root.toUtf8());
    number(Row.Users);
    FOut += Row.EndBlind ? ",1\r\n" : ",0\r\n";
}

void TSplitsWriter::JsonRow(const TSplitRow& Row) {
    const auto member = [this](const char* Name) {
        FOut += ", \"";
        FOut += Name;
        FOut += "\": ";
    };
    const auto number = [&](const char* Name, const std::optional<qint64>& N) {
        member(Name);
        if (N)
            AppendDigits(FOut, *N, 1);
        else
            FOut += "null";
    };
    const auto time = [&](const char* Name, const std::optional<qint64>& T) {
        member(Name);
        if (!T) {
            FOut += "null";
            return;
        }
        FOut += '"';
        AppendLocalTime(FOut, *T, true);
        FOut += '"';
    };
    // An empty text becomes null, unlike network and server, which are written as strings even
    // when empty.
    const auto text = [&](const char* Name, const QString& Text) {
        member(Name);
        if (Text.isEmpty())
            FOut += "null";
        else
            AppendJsonString(FOut, Text.toUtf8());
    };
    // The separator goes before each row but the first, because a row cannot know whether another
    // will follow.
    FOut += FRows == 0 ? "[\n  {\"network\": " : ",\n  {\"network\": ";
    AppendJsonString(FOut, Row.Network.toUtf8());
    member("server");
    AppendJsonString(FOut, Row.Server.toUtf8());
    time("found", Row.FoundAt);
    time("over", Row.OverAt);
    number("duration", Row.OverAt ? std::optional(*Row.OverAt - Row.FoundAt) : std::nullopt);
    text("address", Row.Address);
    number("count", Row.Count);
    time("last_seen", Row.LastSeenAt);
    time("last_missing", Row.LastMissingAt);
    const TDurationBounds b = BoundsOf(Row);
    number("duration_min_s", b.Least);
    number("duration_max_s", b.Most);
    member("end_unknown");
    FOut += Row.EndUnknown ? "true" : "false";
    text("root", Row.Root);
    number("users", Row.Users);
    member("end_blind");
    FOut += Row.EndBlind ? "true}" : "false}";
}

// Goes over the rows twice: the widths must be known from all of them before the first line is
// written.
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

// Passes no shape, so it suits the forms without padded columns.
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
