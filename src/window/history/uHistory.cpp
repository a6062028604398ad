#include "uHistory.h"

#include "history/splits.h"
#include "history_model.h"
#include "platform/report.h"
#include "timeline.h"
#include "window/dialogs/appicon.h"

#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace corvane {

namespace {

constexpr int kPollMs = 1000;
constexpr int kLooksPerRedraw = 10;
// The newest split takes at least this share of the span Newest shows; older ones join it
// while they fit, up to kFitMost.
constexpr qint64 kFitShare = 40;
constexpr std::size_t kFitMost = 20;
constexpr double kZoomStep = 1.5;
constexpr double kZoomMost = 10000;

} // namespace

THistoryWindow::THistoryWindow(const QString& Path, QWidget* Parent, std::function<qint64()> AClock)
    : QWidget(Parent, Qt::Window),
      Clock(AClock ? std::move(AClock) : [] { return QDateTime::currentSecsSinceEpoch(); }),
      FReader(std::make_unique<THistoryReader>(Path)) {
    setWindowTitle(QStringLiteral("History"));
    setWindowIcon(AppIcon());
    resize(760, 520);

    Model = new THistoryModel(this);
    Timeline = new THistoryTimeline(*Model);
    Table = new QTableView;
    Table->setModel(Model);
    Table->verticalHeader()->hide();
    Table->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    Table->horizontalHeader()->setStretchLastSection(true);
    Table->setSelectionBehavior(QAbstractItemView::SelectRows);
    Table->setAlternatingRowColors(true);
    Table->setWordWrap(false);
    Table->setColumnWidth(THistoryModel::Network, 150);
    Table->setColumnWidth(THistoryModel::Server, 190);
    Table->setColumnWidth(THistoryModel::Found, 140);
    Table->setColumnWidth(THistoryModel::Over, 140);

    SpanBox = new QComboBox;
    for (const auto& [text, span] :
         {std::pair{"Newest splits", Newest}, std::pair{"Last hour", LastHour},
          std::pair{"Last day", LastDay}, std::pair{"Last week", LastWeek}, std::pair{"All", All}})
        SpanBox->addItem(QString::fromLatin1(text), int(span));
    // A day drew 10-second splits as slivers: the newest at a width that reads.
    SpanBox->setCurrentIndex(SpanBox->findData(int(Newest)));
    ZoomInButton = new QPushButton(QStringLiteral("+"));
    ZoomOutButton = new QPushButton(QStringLiteral("\u2212"));
    for (auto [b, name] :
         {std::pair{ZoomInButton, "Zoom in"}, std::pair{ZoomOutButton, "Zoom out"}}) {
        b->setAccessibleName(QString::fromLatin1(name));
        b->setToolTip(QString::fromLatin1(name) +
                      QStringLiteral(" (Ctrl and the wheel over the timeline)"));
        b->setFixedWidth(b->sizeHint().height() + 4);
    }
    FilterEdit = new QLineEdit;
    FilterEdit->setPlaceholderText(QStringLiteral("Server or network"));
    FilterEdit->setClearButtonEnabled(true);
    ExportButton = new QPushButton(QStringLiteral("E&xport..."));
    Summary = new QLabel;
    Summary->setTextFormat(Qt::PlainText);

    auto* bar = new QHBoxLayout;
    auto* spanLabel = new QLabel(QStringLiteral("&Span:"));
    spanLabel->setBuddy(SpanBox);
    auto* filterLabel = new QLabel(QStringLiteral("&Filter:"));
    filterLabel->setBuddy(FilterEdit);
    bar->addWidget(spanLabel);
    bar->addWidget(SpanBox);
    bar->addWidget(ZoomInButton);
    bar->addWidget(ZoomOutButton);
    bar->addSpacing(12);
    bar->addWidget(filterLabel);
    bar->addWidget(FilterEdit, 1);
    bar->addSpacing(12);
    bar->addWidget(ExportButton);

    // The rows scroll inside one frame with the axis under them, which stays whole.
    FTimelinePane = new QFrame;
    FTimelinePane->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    FScroll = new QScrollArea;
    FScroll->setFrameStyle(QFrame::NoFrame);
    FScroll->setWidget(Timeline);
    FScroll->setWidgetResizable(true);
    FScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Axis = new THistoryAxis(*Timeline);
    auto* pane = new QVBoxLayout(FTimelinePane);
    pane->setContentsMargins(0, 0, 0, 0);
    pane->setSpacing(0);
    pane->addWidget(FScroll, 1);
    pane->addWidget(Axis);
    FSplit = new QSplitter(Qt::Vertical);
    FSplit->addWidget(FTimelinePane);
    FSplit->addWidget(Table);
    FSplit->setStretchFactor(0, 2);
    FSplit->setStretchFactor(1, 3);
    FSplit->setChildrenCollapsible(false);
    // Until the user moves the handle, the timeline gets the room its rows want.
    connect(FSplit, &QSplitter::splitterMoved, this, [this] { FSplitMoved = true; });
    FSplit->installEventFilter(this);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(FSplit, 1);
    layout->addWidget(Summary);

    connect(SpanBox, &QComboBox::currentIndexChanged, this, [this](int) {
        Guarded([&] {
            FZoom = 1;
            UpdateSpan();
        });
    });
    connect(ZoomInButton, &QPushButton::clicked, this, [this] { Guarded([&] { Zoom(1); }); });
    connect(ZoomOutButton, &QPushButton::clicked, this, [this] { Guarded([&] { Zoom(-1); }); });
    Timeline->OnZoom = [this](int Steps, double Fraction) { Zoom(Steps, Fraction); };
    connect(FilterEdit, &QLineEdit::textChanged, this, [this](const QString& Text) {
        Guarded([&] {
            Model->SetFilter(Text.trimmed());
            UpdateSpan();
        });
    });
    connect(ExportButton, &QPushButton::clicked, this, [this] { Guarded([&] { ExportClick(); }); });

    // Any watch may write meanwhile, this program's or another: a cheap look each second
    // tells whether there is anything to read.
    FPoll = new QTimer(this);
    FPoll->setInterval(kPollMs);
    connect(FPoll, &QTimer::timeout, this, [this] { Guarded([&] { Refresh(); }); });
    FPoll->start();

    Load();
}

// FReader is destroyed here, where THistoryReader is a complete type, as std::unique_ptr requires.
THistoryWindow::~THistoryWindow() = default;

void THistoryWindow::Load() {
    FReader->Changed();
    // The look through the file goes on in slices; the span and the summary follow its end.
    Model->OnLoaded = [this] {
        FError = FReader->Error();
        UpdateSpan();
    };
    Model->Load(FReader.get(), SpanFrom());
    FError = FReader->Error();
    UpdateSpan();
}

void THistoryWindow::Refresh() {
    const bool changed = FReader->Changed();
    if (changed) {
        // Both reads go by what the model holds before the merge: its highest id, and the ids
        // still open, including those the filter hides.
        std::vector<TSplitRow> rows = FReader->SplitsAfter(Model->LastId());
        const auto overs = FReader->OversOf(Model->OpenIds());
        FError = FReader->Error();
        Model->Merge(std::move(rows), overs);
    }
    // The span ends now: the bars of splits that last grow with it, a few pixels at most
    // in the seconds between two looks.
    if (changed || ++FIdleLooks >= kLooksPerRedraw) {
        // Any update starts the count again, so the next idle redraw comes at the tenth look
        // without a change.
        FIdleLooks = 0;
        UpdateSpan();
    }
}

void THistoryWindow::SetSpan(TSpan Span) {
    // A new index updates through currentIndexChanged; the same one emits nothing.
    const int i = SpanBox->findData(int(Span));
    if (SpanBox->currentIndex() == i)
        UpdateSpan();
    else
        SpanBox->setCurrentIndex(i);
}

std::pair<qint64, qint64> THistoryWindow::FitSpan(const std::vector<TSplitRow>& Rows, qint64 Now) {
    if (Rows.empty())
        return {Now - 3600, Now};
    std::vector<const TSplitRow*> newest;
    newest.reserve(Rows.size());
    for (const TSplitRow& r : Rows)
        newest.push_back(&r);
    std::sort(newest.begin(), newest.end(),
              [](const TSplitRow* a, const TSplitRow* b) { return a->FoundAt > b->FoundAt; });
    // An end not seen is where it was last seen missing, not now.
    const auto endOf = [Now](const TSplitRow& r) {
        const qint64 end = r.OverAt       ? *r.OverAt
                           : r.EndUnknown ? r.LastMissingAt.value_or(r.FoundAt)
                                          : Now;
        return std::min(end, Now);
    };
    const TSplitRow& first = *newest.front();
    const qint64 widest = kFitShare * std::max<qint64>(10, endOf(first) - first.FoundAt);
    qint64 from = first.FoundAt;
    qint64 to = endOf(first);
    for (std::size_t i = 1; i < newest.size() && i < kFitMost; ++i) {
        const TSplitRow& r = *newest[i];
        const qint64 end = std::max(to, endOf(r));
        if (end - r.FoundAt > widest)
            break;
        from = r.FoundAt;
        to = end;
    }
    // A margin on both sides, so that no bar touches an edge; the span ends no later than now.
    const qint64 margin = std::max<qint64>(5, (to - from) / 10);
    to = std::min(Now, to + margin);
    from = std::min(from - margin, to - 60);
    return {from, to};
}

void THistoryWindow::Zoom(int Steps, double Fraction) {
    if (Steps == 0) {
        FZoom = 1;
        return UpdateSpan();
    }
    const qint64 from = Timeline->From();
    const qint64 to = Timeline->To();
    FAnchor = from + qint64(double(to - from) * Fraction);
    FAnchorAt = Fraction;
    FZoom = std::clamp(FZoom * std::pow(kZoomStep, Steps), 1.0, kZoomMost);
    UpdateSpan();
}

std::pair<qint64, qint64> THistoryWindow::BaseSpan() const {
    static constexpr qint64 kSpans[] = {3600, 86400, 7 * 86400};
    const qint64 now = Clock();
    const int i = SpanBox->currentData().toInt();
    if (i == Newest) {
        // The newest rows are the table's first page: no look through the file.
        std::vector<TSplitRow> newest;
        for (int r = 0; r < Model->rowCount() && std::size_t(r) < kFitMost; ++r)
            newest.push_back(Model->Row(r));
        return FitSpan(newest, now);
    }
    return {i >= 0 && i < All ? now - kSpans[i] : 0, now};
}

qint64 THistoryWindow::SpanFrom() const {
    return BaseSpan().first;
}

void THistoryWindow::UpdateSpan() {
    std::pair<qint64, qint64> span = BaseSpan();
    // A longer span reads the file again for the rows it adds; they come with OnLoaded.
    Model->SetSpanFrom(span.first);
    if (FZoom > 1) {
        if (span.first == 0) {
            // All: from the first split shown, as the timeline takes it.
            qint64 first = span.second;
            Model->ForEachShown([&](const TSplitRow& r) { first = std::min(first, r.FoundAt); });
            span.first = first;
        }
        // The time under the pointer stays where it was; the view stays inside the span.
        const qint64 width = std::max<qint64>(10, qint64(double(span.second - span.first) / FZoom));
        qint64 from = FAnchor - qint64(double(width) * FAnchorAt);
        from = std::clamp(from, span.first, std::max(span.first, span.second - width));
        span = {from, from + width};
    }
    Timeline->SetSpan(span.first, span.second);
    Timeline->SetEmptyText(Empty() ? QStringLiteral("No splits recorded yet")
                                   : QStringLiteral("No splits in this span"));
    // The timeline's area grows no taller than its rows; with more rows than room it scrolls.
    FScroll->setMaximumHeight(Timeline->sizeHint().height() + 2 * FScroll->frameWidth());
    FTimelinePane->setMaximumHeight(FScroll->maximumHeight() + Axis->sizeHint().height() +
                                    2 * FTimelinePane->frameWidth());
    FitTimeline();
    ShowSummary();
}

void THistoryWindow::FitTimeline() {
    if (FSplitMoved)
        return;
    // Every row where there is room, up to half of it; past that the rows scroll.
    const int room = FSplit->height() - FSplit->handleWidth();
    const int least = FTimelinePane->minimumSizeHint().height();
    if (room <= least)
        return;
    const int top = std::clamp(FTimelinePane->maximumHeight(), least, std::max(least, room / 2));
    if (FSplit->sizes().value(0) != top)
        FSplit->setSizes({top, room - top});
}

bool THistoryWindow::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == FSplit && Event->type() == QEvent::Resize)
        Guarded([this] { FitTimeline(); });
    return QWidget::eventFilter(Watched, Event);
}

bool THistoryWindow::Empty() const {
    return Model->rowCount() == 0 && Model->Filter().isEmpty() && !Model->Loading();
}

void THistoryWindow::ShowSummary() {
    if (!FError.isEmpty()) {
        Summary->setText(QStringLiteral("The history cannot be read: ") + FError);
        return;
    }
    const int shown = Model->rowCount();
    if (Empty()) {
        Summary->setText(QStringLiteral("No splits recorded yet"));
        return;
    }
    const int lasting = Model->Lasting();
    QString text = shown == 1 ? QStringLiteral("1 split") : QStringLiteral("%1 splits").arg(shown);
    if (lasting > 0)
        text += QStringLiteral(", %1 still split").arg(lasting);
    if (Model->Loading())
        text += QStringLiteral(" so far, reading on");
    Summary->setText(text);
}

void THistoryWindow::ExportTo(const QString& Path) {
    // Every row that matches the filter is written, newest first, including those outside the
    // chosen span.
    const std::vector<TSplitRow> rows = Model->ShownRows();
    // The suffix alone decides: "a.JSON" gives JSON, while "a.txt" or no suffix gives CSV.
    const bool json =
        QFileInfo(Path).suffix().compare(QStringLiteral("json"), Qt::CaseInsensitive) == 0;
    const QByteArray bytes = json ? SplitsJson(rows) : SplitsCsv(rows);
    // QSaveFile replaces the target only in commit, so a failed write leaves an earlier file as it
    // was.
    QSaveFile file(Path);
    // The order counts, since each step runs only if the one before succeeded; a short write is a
    // failure too.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw Exception("Cannot write " + FromQ(Path) + ": " + FromQ(file.errorString()));
}

void THistoryWindow::ExportClick() {
    QString filter;
    QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Export history"), QStringLiteral("history.csv"),
        QStringLiteral("CSV (*.csv);;JSON (*.json)"), &filter);
    // The path is empty when the dialog was cancelled.
    if (path.isEmpty())
        return;
    // "history" typed with the JSON filter chosen becomes "history.json"; without this step
    // ExportTo would write it as CSV. A suffix that was typed wins over the filter.
    if (QFileInfo(path).suffix().isEmpty())
        path += filter.startsWith(QStringLiteral("JSON")) ? QStringLiteral(".json")
                                                          : QStringLiteral(".csv");
    ExportTo(path);
}

} // namespace corvane
