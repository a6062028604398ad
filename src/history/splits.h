#pragma once
// Reading the splits back: for the History window and `corvane --history`, and the forms they
// are written out in (a text table, CSV, JSON).

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// Where a split stands newest first: by the time found, then by id.
struct TSplitKey {
    qint64 FoundAt = 0;
    qint64 Id = 0;
    auto operator<=>(const TSplitKey&) const = default;
};

struct TSplitRow {
    qint64 Id = 0;
    QString Network;
    QString Server;
    qint64 FoundAt = 0;                       // Unix seconds
    std::optional<qint64> OverAt;             // none while the split lasts
    QString Address = {};                     // "<host>:<port>" the watch connected to
    std::optional<int> Count = {};            // servers of a split no listing named: no Server
    std::optional<qint64> LastSeenAt = {};    // the last answer that had it
    std::optional<qint64> LastMissingAt = {}; // the last answer that lacked it
    bool EndUnknown = false;                  // its watch stopped while it lasted
    bool EndBlind = false; // its end fell in a time without answers: said as its lower bound
    QString Root = {};     // the highest server that left with it
    std::optional<qint64> Users = {}; // on the root's row: the users the part took
    bool operator==(const TSplitRow&) const = default;
};

// The widths of the table's padded columns: the widest visible names, and whether any split
// is over (the Over column is as wide as a time then). The times are all as wide.
struct TTableShape {
    qsizetype Network = 0;
    qsizetype Server = 0;
    bool AnyOver = false;
    bool AnyRow = false;
    void Take(const TSplitRow& Row);
};

// A connection of its own on the calling thread, opened when the file is there: a missing
// file reads as an empty history. It only reads.
class THistoryReader {
public:
    explicit THistoryReader(QString Path);
    ~THistoryReader();
    THistoryReader(const THistoryReader&) = delete;
    THistoryReader& operator=(const THistoryReader&) = delete;

    // Why the last read failed; empty when it did not.
    QString Error() const { return FError; }
    // The splits with an id above AfterId, in the order they were found.
    std::vector<TSplitRow> SplitsAfter(qint64 AfterId = 0);
    // Every split newest first (as SortNewestFirst orders them), one at a time: only the row
    // at hand is held. Row returns false to stop. False when the read failed. With From, the
    // splits from that one on: the one found at From's time with From's id, and those after
    // it in this order (a page, or a read taken up again).
    bool EachNewestFirst(const std::function<bool(const TSplitRow&)>& Row,
                         std::optional<TSplitKey> From = std::nullopt);
    // The highest id a split has; 0 for none.
    qint64 LastId();
    // What the text table must know before its first row, from a look at the distinct names;
    // none when the read failed.
    std::optional<TTableShape> TableShape();
    // The rows named that are over by now, as they are now: their end and its bounds.
    std::vector<TSplitRow> OversOf(const std::vector<qint64>& Ids);
    // Whether the file may have changed since the last call (another connection committed).
    bool Changed();

private:
    bool Ready();

    QString FPath;
    QString FConnection;
    bool FOpen = false;
    std::optional<qint64> FDataVersion;
    QString FColumns;      // of a split, as the file's version has them
    bool FCounted = false; // the file keeps splits seen by the count alone
    QString FError;
};

// Newest first: by the time found, the later row first among equal times.
void SortNewestFirst(std::vector<TSplitRow>& Rows);

// Local time, "2026-12-22 10:31:07".
QString LocalTimeText(qint64 Unix);
// "3 min 12 s", "17–25 s" where its bounds are more than a second apart, "at least 41 s"
// where its end fell in a time without answers, "still split" while it lasts, "unknown" where
// its watch stopped first.
QString DurationText(const TSplitRow& Row);
// The server, or for a split no listing named "1 server (name not seen)".
QString ServerText(const TSplitRow& Row);
// The bounds of its duration in seconds, as the line gives them: the last answer without it
// to the first with it (least), the last with it to the first with it again (most). An end not
// seen, or seen after a time without answers, has only the least.
struct TDurationBounds {
    std::optional<qint64> Least, Most;
};
TDurationBounds BoundsOf(const TSplitRow& Row);

// Writes the splits out as they come, in one of the forms below: nothing but the bytes not yet
// drained is held. Drain is given those bytes every few KiB and at the end, and empties them.
class TSplitsWriter {
public:
    enum class TForm { Table, Csv, Json };
    using TDrain = std::function<void(std::string& Bytes)>;
    // Shape is what the table's widths come from; the other forms need none.
    TSplitsWriter(TForm Form, TDrain Drain, TTableShape Shape = {});
    void Row(const TSplitRow& Row);
    // The closing part, and what is left drained.
    void End();

private:
    void Begin();
    void TableRow(const TSplitRow& Row);
    void CsvRow(const TSplitRow& Row);
    void JsonRow(const TSplitRow& Row);

    TForm FForm;
    TDrain FDrain;
    TTableShape FShape;
    qsizetype FWidth[4] = {}; // of the table's padded columns
    std::string FOut;
    bool FBegun = false;
    std::size_t FRows = 0;
    // Most rows repeat the network and the server before: their written forms are kept.
    QString FNetwork, FServer;
    std::string FNetworkOut, FServerOut;
};

// The table as `corvane --history` prints it: a header line, columns padded with blanks,
// peer names in their visible form.
QString SplitsTable(const std::vector<TSplitRow>& Rows);
// RFC 4180: a header line, CR LF after each record, fields quoted where they must be.
// Columns network, server, found, over (ISO 8601 with the offset; empty while it lasts),
// duration (seconds; empty while it lasts); then address, count (of a split no listing named),
// last_seen, last_missing (ISO 8601), duration_min_s, duration_max_s,
// end_unknown (0 or 1), root, users, end_blind (0 or 1). Tools read the first five by place:
// new ones only ever go after.
QByteArray SplitsCsv(const std::vector<TSplitRow>& Rows);
// An array of objects with the CSV's columns as members; what a row has not is null, and
// end_unknown and end_blind are true or false.
QByteArray SplitsJson(const std::vector<TSplitRow>& Rows);

} // namespace corvane
