/*
 * Keeps the splits in one vector, oldest first, and shows the ones that match the filter newest
 * first, by reading a list of indices from its end. Rows come in through SetRows, which sorts them
 * and builds both indexes, or through Merge, which appends in place while the order allows and
 * otherwise goes back to SetRows. FShown and FOpen hold positions in FAll, so a row may not be
 * moved or removed without building both again. Views learn of the changes through the reset,
 * insert and dataChanged signals sent along the way.
 */
#include "history_model.h"

#include "platform/visible.h"

#include <algorithm>

namespace corvane {

namespace {

// The id settles ties, so splits found in the same second keep one fixed order.
bool Before(const TSplitRow& a, const TSplitRow& b) {
    return a.FoundAt != b.FoundAt ? a.FoundAt < b.FoundAt : a.Id < b.Id;
}

} // namespace

THistoryModel::THistoryModel(QObject* Parent) : QAbstractTableModel(Parent) {}

int THistoryModel::rowCount(const QModelIndex& Parent) const {
    return Parent.isValid() ? 0 : int(FShown.size());
}

int THistoryModel::columnCount(const QModelIndex& Parent) const {
    return Parent.isValid() ? 0 : ColumnCount;
}

const TSplitRow& THistoryModel::Row(int Row) const {
    // With five rows shown, Row 0 reads FShown[4] and Row 4 reads FShown[0]. The range is not
    // checked here: the caller keeps Row below rowCount().
    return FAll[std::size_t(FShown[FShown.size() - 1 - std::size_t(Row)])];
}

QVariant THistoryModel::data(const QModelIndex& Index, int Role) const {
    if (!Index.isValid() || Index.row() >= rowCount())
        return {};
    const TSplitRow& r = Row(Index.row());
    if (Role == Qt::DisplayRole) {
        switch (Index.column()) {
        case Network:
            return VisibleText(r.Network);
        case Server:
            return VisibleText(r.Server);
        case Found:
            return LocalTimeText(r.FoundAt);
        case Over:
            return r.OverAt ? LocalTimeText(*r.OverAt) : QString();
        case Duration:
            return DurationText(r);
        }
    }
    return {};
}

QVariant THistoryModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
    if (Orientation != Qt::Horizontal || Role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(Section, Orientation, Role);
    static const char* const kNames[] = {"Network", "Server", "Found", "Over", "Duration"};
    return Section >= 0 && Section < ColumnCount ? QString::fromLatin1(kNames[Section])
                                                 : QVariant();
}

bool THistoryModel::Matches(const TSplitRow& Row) const {
    return FFilter.isEmpty() || Row.Server.contains(FFilter, Qt::CaseInsensitive) ||
           Row.Network.contains(FFilter, Qt::CaseInsensitive);
}

void THistoryModel::IndexShown() {
    FShown.clear();
    // Walking FAll from the front leaves FShown ascending, which the binary search in Merge needs.
    for (std::size_t i = 0; i < FAll.size(); ++i) {
        if (Matches(FAll[i]))
            FShown.push_back(int(i));
    }
}

void THistoryModel::IndexOpen() {
    FOpen.clear();
    for (std::size_t i = 0; i < FAll.size(); ++i) {
        if (!FAll[i].OverAt)
            FOpen.insert(FAll[i].Id, int(i));
    }
}

void THistoryModel::SetRows(std::vector<TSplitRow> Rows) {
    beginResetModel();
    FAll = std::move(Rows);
    std::stable_sort(FAll.begin(), FAll.end(), Before);
    // Taken over all rows, whether they match the filter or not, because it marks where the next
    // read begins.
    FLastId = 0;
    for (const TSplitRow& r : FAll)
        FLastId = std::max(FLastId, r.Id);
    IndexShown();
    IndexOpen();
    endResetModel();
}

void THistoryModel::Merge(std::vector<TSplitRow> Rows,
                          const std::vector<std::pair<qint64, qint64>>& Overs) {
    // The over times go first, while the indices in FOpen still fit FAll. An id that is not open
    // is skipped.
    for (const auto& [id, over] : Overs) {
        const auto it = FOpen.constFind(id);
        if (it == FOpen.cend())
            continue;
        const int i = it.value();
        FAll[std::size_t(i)].OverAt = over;
        FOpen.erase(it);
        const auto shown = std::lower_bound(FShown.begin(), FShown.end(), i);
        if (shown != FShown.end() && *shown == i) {
            // With FShown {0, 2, 5, 7} and i = 5, the search stops at position 2, two from the
            // end, which is row 1.
            const int row = int(FShown.end() - shown) - 1;
            emit dataChanged(index(row, Over), index(row, Duration));
        }
    }
    if (Rows.empty())
        return;
    std::stable_sort(Rows.begin(), Rows.end(), Before);
    for (const TSplitRow& r : Rows)
        FLastId = std::max(FLastId, r.Id);
    // Rows is sorted by now, so comparing its first with the last one held is enough to know that
    // all can be appended.
    if (!FAll.empty() && Before(Rows.front(), FAll.back())) {
        // Found before rows already held (another watch's clock): the order is made anew.
        std::vector<TSplitRow> all = std::move(FAll);
        all.insert(all.end(), std::make_move_iterator(Rows.begin()),
                   std::make_move_iterator(Rows.end()));
        SetRows(std::move(all));
        return;
    }
    // The newest go on top.
    int matching = 0;
    // Counted beforehand because beginInsertRows must name the range before the data changes; with
    // no match there is no range to name.
    for (const TSplitRow& r : Rows)
        matching += Matches(r) ? 1 : 0;
    if (matching > 0)
        beginInsertRows({}, 0, matching - 1);
    for (TSplitRow& r : Rows) {
        const int i = int(FAll.size());
        if (Matches(r))
            FShown.push_back(i);
        if (!r.OverAt)
            FOpen.insert(r.Id, i);
        // Moved last: the filter test and the id above still read r.
        FAll.push_back(std::move(r));
    }
    if (matching > 0)
        endInsertRows();
}

std::vector<qint64> THistoryModel::OpenIds() const {
    // In the hash's order, and with the rows that the filter hides.
    std::vector<qint64> ids;
    for (auto it = FOpen.cbegin(); it != FOpen.cend(); ++it)
        ids.push_back(it.key());
    return ids;
}

void THistoryModel::SetFilter(const QString& Text) {
    if (Text == FFilter)
        return;
    beginResetModel();
    FFilter = Text;
    // FAll does not change here, so FOpen stays valid.
    IndexShown();
    endResetModel();
}

std::vector<TSplitRow> THistoryModel::ShownRows() const {
    std::vector<TSplitRow> out;
    out.reserve(FShown.size());
    for (auto it = FShown.rbegin(); it != FShown.rend(); ++it)
        out.push_back(FAll[std::size_t(*it)]);
    return out;
}

} // namespace corvane
