/*
 * Serves split records as a Qt table in two layers: rows merged live stay in memory on top, and
 * below them come rows of the history file, fetched again page by page. Reload clears all state
 * and starts a look through the file; ReadSlice carries it on in timed steps and notes where pages
 * start and how many matching rows they have. data finds a row's page through that index. Merge
 * applies ends first, then puts new rows on top, or starts over when they would break the order.
 * The reader given to Load is not owned and must outlive these reads.
 */
#include "history_model.h"

#include "platform/report.h"
#include "platform/visible.h"

#include <QTimer>
#include <algorithm>
#include <chrono>

namespace corvane {

namespace {

// A slice of the look through the file: well below what a user notices as a stall.
constexpr std::chrono::milliseconds kSlice(8);

TSplitKey KeyOf(const TSplitRow& Row) {
    return {Row.FoundAt, Row.Id};
}

} // namespace

THistoryModel::THistoryModel(QObject* Parent) : QAbstractTableModel(Parent) {}

// Counts the merged rows and the matching file rows the look has reached so far: 3 merged and 500
// paged make 503. A cell has no children, hence 0 under a valid parent.
int THistoryModel::rowCount(const QModelIndex& Parent) const {
    return Parent.isValid() ? 0 : int(FTop.size()) + FPaged;
}

int THistoryModel::columnCount(const QModelIndex& Parent) const {
    return Parent.isValid() ? 0 : ColumnCount;
}

// Row counts from below FTop and must be less than FPaged. The search finds the first page
// starting after Row and steps back one: with starts 0, 256 and 300, row 299 is in the second page
// at offset 43. The reference holds until that page is evicted or the cache is cleared.
const TSplitRow& THistoryModel::PagedRow(int Row) const {
    const auto page = std::upper_bound(FPages.begin(), FPages.end(), Row,
                                       [](int r, const TPage& p) { return r < p.Start; }) -
                      1;
    const int index = int(page - FPages.begin());
    auto cached = std::find_if(FCache.begin(), FCache.end(),
                               [index](const auto& c) { return c.first == index; });
    if (cached == FCache.end()) {
        if (FCache.size() >= kCachedPages)
            FCache.erase(FCache.begin());
        std::vector<TSplitRow> rows;
        rows.reserve(std::size_t(page->Rows));
        // The tests must be the ones ReadSlice counted with, or the rows would fall at other
        // offsets than the index says.
        FReader->EachNewestFirst(
            [&](const TSplitRow& r) {
                if (r.Id <= FReadUpTo && Matches(r))
                    rows.push_back(r);
                return int(rows.size()) < page->Rows;
            },
            page->First);
        // A row gone meanwhile (a file replaced under the window) reads as an empty one.
        rows.resize(std::size_t(page->Rows));
        FCache.emplace_back(index, std::move(rows));
        cached = FCache.end() - 1;
    } else if (cached != FCache.end() - 1) {
        // Moves the page just used to the back, so that the front is the one to evict: using a in
        // a, b, c gives b, c, a.
        std::rotate(cached, cached + 1, FCache.end());
        cached = FCache.end() - 1;
    }
    return cached->second[std::size_t(Row - page->Start)];
}

TSplitRow THistoryModel::Row(int Row) const {
    if (Row < int(FTop.size()))
        return FTop[std::size_t(Row)];
    return PagedRow(Row - int(FTop.size()));
}

QVariant THistoryModel::data(const QModelIndex& Index, int Role) const {
    if (!Index.isValid() || Index.row() >= rowCount() || Role != Qt::DisplayRole)
        return {};
    const int row = Index.row();
    const TSplitRow& r =
        row < int(FTop.size()) ? FTop[std::size_t(row)] : PagedRow(row - int(FTop.size()));
    switch (Index.column()) {
    case Network:
        return VisibleText(r.Network);
    case Server:
        return VisibleText(ServerText(r));
    case Found:
        return LocalTimeText(r.FoundAt);
    case Over:
        if (!r.OverAt && r.EndUnknown)
            return QStringLiteral("unknown");
        return r.OverAt ? LocalTimeText(*r.OverAt) : QString();
    case Duration:
        return DurationText(r);
    }
    return {};
}

QVariant THistoryModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
    if (Orientation != Qt::Horizontal || Role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(Section, Orientation, Role);
    // Indexed by column, so the order must follow TColumn.
    static const char* const kNames[] = {"Network", "Server", "Found", "Over", "Duration"};
    return Section >= 0 && Section < ColumnCount ? QString::fromLatin1(kNames[Section])
                                                 : QVariant();
}

// QString copies share their text until one is changed, so handing out the stored value lets the
// caller's own copy of an equal name go.
QString THistoryModel::Shared(const QString& Name) {
    auto it = FNames.constFind(Name);
    if (it == FNames.cend())
        it = FNames.insert(Name, Name);
    return it.value();
}

bool THistoryModel::Matches(const TSplitRow& Row) const {
    return FFilter.isEmpty() || Row.Server.contains(FFilter, Qt::CaseInsensitive) ||
           Row.Network.contains(FFilter, Qt::CaseInsensitive);
}

// With a span from 1000, a row over at 999 is left out, while one over at 1000 or not over yet is
// kept.
bool THistoryModel::NeededBySpan(const TSplitRow& Row) const {
    return FSpanFrom <= 0 || !Row.OverAt || *Row.OverAt >= FSpanFrom;
}

void THistoryModel::Load(THistoryReader* Reader, qint64 SpanFrom) {
    FReader = Reader;
    FSpanFrom = SpanFrom;
    Reload();
}

void THistoryModel::Reload() {
    beginResetModel();
    ++FGeneration;
    FPages.clear();
    FPaged = 0;
    FSpanOfPage = 0;
    FTop.clear();
    FSpanRows.clear();
    FNames.clear();
    FOpen.clear();
    FUnknown.clear();
    FCache.clear();
    FResume.reset();
    // Fixed for the whole look: rows added to the file meanwhile have higher ids and come in
    // through Merge, so they are not shown twice.
    FReadUpTo = FLastId = FReader ? FReader->LastId() : 0;
    FLoading = FReader != nullptr;
    endResetModel();
    if (FLoading)
        ReadSlice();
}

// One step of the look. New rows are announced together at its end; then it either queues the next
// step or finishes.
void THistoryModel::ReadSlice() {
    const auto until = std::chrono::steady_clock::now() + kSlice;
    const int before = FPaged;
    bool paused = false;
    std::optional<TSplitKey> from = FResume;
    FReader->EachNewestFirst(
        [&](const TSplitRow& r) {
            // Checked before the row is counted, so the next slice starts with this very row and
            // none is skipped or counted twice.
            if (std::chrono::steady_clock::now() >= until) {
                FResume = KeyOf(r);
                paused = true;
                return false;
            }
            if (r.Id > FReadUpTo)
                return true;
            // A page ends at its rows or at its span of the file, so that reading it again
            // never goes through more than a span of rows the filter leaves out.
            if (FPages.empty() || FPages.back().Rows == kPageRows || FSpanOfPage == kPageSpan) {
                if (!FPages.empty() && FPages.back().Rows == 0)
                    FPages.pop_back();
                // Without a filter, 600 rows make pages starting at 0, 256 and 512, the last with
                // 88 rows. A filter matching 3 rows in 4096 ends the page at 3.
                FPages.push_back(TPage{KeyOf(r), FPaged, 0});
                FSpanOfPage = 0;
            }
            ++FSpanOfPage;
            if (!Matches(r))
                return true;
            ++FPages.back().Rows;
            ++FPaged;
            if (!r.OverAt) {
                FOpen.insert(r.Id);
                if (r.EndUnknown)
                    FUnknown.insert(r.Id);
            }
            if (NeededBySpan(r)) {
                FSpanRows.push_back(r);
                FSpanRows.back().Network = Shared(r.Network);
                // The timeline's row of a split no listing named says so.
                FSpanRows.back().Server = Shared(ServerText(r));
            }
            return true;
        },
        from);
    if (FPaged > before) {
        // Counted already above, so that rowCount agrees while the rows go in.
        const int top = int(FTop.size());
        // With 2 rows on top and the count going from 256 to 300, table rows 258 to 301 are
        // announced.
        const int added = FPaged;
        FPaged = before;
        beginInsertRows({}, top + before, top + added - 1);
        FPaged = added;
        endInsertRows();
    }
    if (paused) {
        // Giving this as the context makes Qt drop the call if the model is destroyed first.
        const std::uint64_t generation = FGeneration;
        QTimer::singleShot(0, this, [this, generation] {
            Guarded([&] {
                if (generation == FGeneration)
                    ReadSlice();
            });
        });
        return;
    }
    if (!FPages.empty() && FPages.back().Rows == 0)
        FPages.pop_back();
    // Cleared before the call, so OnLoaded sees Loading() false. A look that fits in one slice
    // calls it before Load or SetFilter returns.
    FLoading = false;
    if (OnLoaded)
        OnLoaded();
}

void THistoryModel::Merge(std::vector<TSplitRow> Rows, const std::vector<TSplitRow>& Overs) {
    bool changed = false;
    for (const TSplitRow& over : Overs) {
        // Ids not held open are passed over, such as rows the filter leaves out.
        if (!FOpen.remove(over.Id))
            continue;
        FUnknown.remove(over.Id);
        changed = true;
        // The end and its bounds; the names stay as shown.
        for (std::vector<TSplitRow>* rows : {&FTop, &FSpanRows}) {
            for (TSplitRow& r : *rows) {
                if (r.Id != over.Id)
                    continue;
                r.LastSeenAt = over.LastSeenAt;
                r.FoundAt = over.FoundAt;
                r.LastMissingAt = over.LastMissingAt;
                r.OverAt = over.OverAt;
                r.EndUnknown = over.EndUnknown;
                r.EndBlind = over.EndBlind;
            }
        }
    }
    if (changed) {
        // Cached pages are copies with the old ends; dropping them makes the next access read the
        // file again.
        FCache.clear();
        if (rowCount() > 0)
            emit dataChanged(index(0, Over), index(rowCount() - 1, Duration));
    }
    if (Rows.empty())
        return;
    SortNewestFirst(Rows);
    // Taken over all the rows, before the filter, so that those it hides are not asked for again.
    for (const TSplitRow& r : Rows)
        FLastId = std::max(FLastId, r.Id);
    const auto newest = [this]() -> std::optional<TSplitKey> {
        if (!FTop.empty())
            return KeyOf(FTop.front());
        if (!FPages.empty())
            return FPages.front().First;
        return std::nullopt;
    }();
    // After sorting, the last row is the oldest: if the newest shown was found at 200 and rows of
    // 210 and 190 arrive, 190 belongs further down.
    if (newest && KeyOf(Rows.back()) < *newest) {
        // Found before rows already shown (another watch's clock): the order is made anew.
        Reload();
        return;
    }
    std::vector<TSplitRow> matching;
    for (TSplitRow& r : Rows) {
        if (!Matches(r))
            continue;
        // Set after the match, so that the filter tests the name as read, as it does for file
        // rows.
        r.Server = ServerText(r);
        matching.push_back(std::move(r));
    }
    if (matching.empty())
        return;
    beginInsertRows({}, 0, int(matching.size()) - 1);
    for (const TSplitRow& r : matching) {
        if (!r.OverAt) {
            FOpen.insert(r.Id);
            if (r.EndUnknown)
                FUnknown.insert(r.Id);
        }
    }
    // Page starts count from below FTop, so they stay valid as the file rows move down. The ids
    // were noted before this, since the rows are moved out here.
    FTop.insert(FTop.begin(), std::make_move_iterator(matching.begin()),
                std::make_move_iterator(matching.end()));
    endInsertRows();
}

std::size_t THistoryModel::HeldRows() const {
    std::size_t n = FTop.size() + FSpanRows.size();
    for (const auto& page : FCache)
        n += page.second.size();
    return n;
}

std::vector<qint64> THistoryModel::OpenIds() const {
    return {FOpen.cbegin(), FOpen.cend()};
}

void THistoryModel::SetFilter(const QString& Text) {
    if (Text == FFilter)
        return;
    FFilter = Text;
    Reload();
}

// From 1000, a start of 500 or 0 reads again; 2000 changes nothing, and the extra rows stay. A
// span of 0 already holds every row.
void THistoryModel::SetSpanFrom(qint64 From) {
    const bool wider = FSpanFrom > 0 && (From <= 0 || From < FSpanFrom);
    if (!wider)
        return;
    FSpanFrom = From;
    Reload();
}

// Walks the whole file in one go, even past where an unfinished look has come, so it can return
// more rows than rowCount.
std::vector<TSplitRow> THistoryModel::ShownRows() const {
    std::vector<TSplitRow> out(FTop);
    if (FReader) {
        FReader->EachNewestFirst([&](const TSplitRow& r) {
            if (r.Id <= FReadUpTo && Matches(r))
                out.push_back(r);
            return true;
        });
    }
    return out;
}

} // namespace corvane
