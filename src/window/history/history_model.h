#pragma once
// The splits of the history as a table, newest first, narrowed by a filter text. A history
// may hold millions of rows: the table reads a page of them when the view shows it, and the
// file is looked through in short slices of the event loop for the pages, the splits that
// last and the rows the timeline's span needs. Only those and a few pages are held.

#include "history/splits.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QSet>
#include <functional>
#include <vector>

namespace corvane {

class THistoryModel : public QAbstractTableModel {
public:
    enum TColumn { Network, Server, Found, Over, Duration, ColumnCount };
    // Matching rows a page holds at most, rows of the file it spans at most, and the pages
    // kept in memory.
    static constexpr int kPageRows = 256;
    static constexpr int kPageSpan = 4096;
    static constexpr std::size_t kCachedPages = 8;

    explicit THistoryModel(QObject* Parent = nullptr);

    int rowCount(const QModelIndex& Parent = {}) const override;
    int columnCount(const QModelIndex& Parent = {}) const override;
    QVariant data(const QModelIndex& Index, int Role) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;

    // Reads Reader's file from the start, the rows that are not over before SpanFrom kept for
    // the timeline (0: every row). The first slice is read before it returns.
    void Load(THistoryReader* Reader, qint64 SpanFrom);
    // Whether the look through the file goes on; OnLoaded is told when it ends.
    bool Loading() const { return FLoading; }
    std::function<void()> OnLoaded;

    // Adds rows read since (ids above LastId()), and the ends of rows held open (Overs: those
    // rows as they are now).
    void Merge(std::vector<TSplitRow> Rows, const std::vector<TSplitRow>& Overs);
    qint64 LastId() const { return FLastId; }
    std::vector<qint64> OpenIds() const;
    // The rows shown that still last (not those whose watch stopped first).
    int Lasting() const { return int(FOpen.size() - FUnknown.size()); }
    // Rows held in memory: the pages read, the timeline's rows and those merged.
    std::size_t HeldRows() const;

    // Rows whose server or network holds Text, without regard to case; empty: all.
    void SetFilter(const QString& Text);
    QString Filter() const { return FFilter; }
    // The timeline's span now starts at From: rows over before it are not needed; an earlier
    // start reads the file again.
    void SetSpanFrom(qint64 From);

    // The row shown at Row (0 the newest).
    TSplitRow Row(int Row) const;
    // The rows shown, newest first, read from the file.
    std::vector<TSplitRow> ShownRows() const;
    // The rows shown that the timeline's span needs, without copying them.
    template <class F> void ForEachShown(F&& Visit) const {
        for (const TSplitRow& r : FSpanRows)
            Visit(r);
        for (const TSplitRow& r : FTop)
            Visit(r);
    }

private:
    struct TPage {
        TSplitKey First; // of the first row of the file it spans, matching or not
        int Start;       // the row of the table (below FTop) its first matching row is
        int Rows;        // matching rows in it
    };

    bool Matches(const TSplitRow& Row) const;
    bool NeededBySpan(const TSplitRow& Row) const;
    void Reload();
    void ReadSlice();
    const TSplitRow& PagedRow(int Row) const;
    // Most rows name the same few networks and servers: the rows kept share one copy of each.
    QString Shared(const QString& Name);

    THistoryReader* FReader = nullptr;
    QString FFilter;
    qint64 FSpanFrom = 0; // the span the rows kept were read for
    qint64 FLastId = 0;   // rows above it are merged, not read by the look
    qint64 FReadUpTo = 0; // the look reads no row above this id
    bool FLoading = false;
    std::optional<TSplitKey> FResume; // where the look goes on
    int FSpanOfPage = 0;              // rows of the file the last page spans so far
    std::vector<TPage> FPages;        // newest first
    int FPaged = 0;                   // matching rows the pages hold
    std::vector<TSplitRow> FTop;      // merged since the look began, newest first
    std::vector<TSplitRow> FSpanRows; // for the timeline: read by the look, newest first
    QHash<QString, QString> FNames;   // the names the rows kept share
    QSet<qint64> FOpen;               // ids of the rows shown not over yet
    QSet<qint64> FUnknown;            // of those, the ones whose watch stopped first
    // The pages read, the latest used last.
    mutable std::vector<std::pair<int, std::vector<TSplitRow>>> FCache;
    std::uint64_t FGeneration = 0; // a slice queued by an earlier look does nothing
};

} // namespace corvane
