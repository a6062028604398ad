#pragma once
// The splits of the history as a table, newest first, narrowed by a filter text.

#include "history/splits.h"

#include <QAbstractTableModel>
#include <QHash>
#include <vector>

namespace corvane {

class THistoryModel : public QAbstractTableModel {
public:
    enum TColumn { Network, Server, Found, Over, Duration, ColumnCount };

    explicit THistoryModel(QObject* Parent = nullptr);

    int rowCount(const QModelIndex& Parent = {}) const override;
    int columnCount(const QModelIndex& Parent = {}) const override;
    QVariant data(const QModelIndex& Index, int Role) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;

    // Takes the rows read (in the order they were found) in place of those held.
    void SetRows(std::vector<TSplitRow> Rows);
    // Adds rows read since (ids above LastId()), and the over times of rows held open.
    void Merge(std::vector<TSplitRow> Rows, const std::vector<std::pair<qint64, qint64>>& Overs);
    qint64 LastId() const { return FLastId; }
    std::vector<qint64> OpenIds() const;

    // Rows whose server or network holds Text, without regard to case; empty: all.
    void SetFilter(const QString& Text);
    QString Filter() const { return FFilter; }

    // The row shown at Row (0 the newest).
    const TSplitRow& Row(int Row) const;
    // The rows shown, newest first.
    std::vector<TSplitRow> ShownRows() const;
    // The rows shown, oldest first, without copying them: for the timeline.
    template <class F> void ForEachShown(F&& Visit) const {
        for (const int i : FShown)
            Visit(FAll[std::size_t(i)]);
    }

private:
    bool Matches(const TSplitRow& Row) const;
    void IndexShown();
    void IndexOpen();

    std::vector<TSplitRow> FAll; // by found time, then id, oldest first
    std::vector<int> FShown;     // indices into FAll of the rows that match, ascending
    QHash<qint64, int> FOpen;    // id to index into FAll of the rows not over yet
    qint64 FLastId = 0;
    QString FFilter;
};

} // namespace corvane
