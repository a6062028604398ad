#include "uHistory.h"

#include "history/splits.h"
#include "history_model.h"
#include "platform/report.h"
#include "timeline.h"
#include "window/dialogs/appicon.h"

#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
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

namespace corvane {

namespace {

constexpr int kPollMs = 1000;
constexpr int kLooksPerRedraw = 10;

} // namespace

THistoryWindow::THistoryWindow(const QString& Path, QWidget* Parent)
    : QWidget(Parent, Qt::Window), Clock([] { return QDateTime::currentSecsSinceEpoch(); }),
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
    SpanBox->addItems({QStringLiteral("Last hour"), QStringLiteral("Last day"),
                       QStringLiteral("Last week"), QStringLiteral("All")});
    SpanBox->setCurrentIndex(LastDay);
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
    bar->addSpacing(12);
    bar->addWidget(filterLabel);
    bar->addWidget(FilterEdit, 1);
    bar->addSpacing(12);
    bar->addWidget(ExportButton);

    FScroll = new QScrollArea;
    FScroll->setWidget(Timeline);
    FScroll->setWidgetResizable(true);
    FScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* split = new QSplitter(Qt::Vertical);
    split->addWidget(FScroll);
    split->addWidget(Table);
    split->setStretchFactor(0, 2);
    split->setStretchFactor(1, 3);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(split, 1);
    layout->addWidget(Summary);

    connect(SpanBox, &QComboBox::currentIndexChanged, this,
            [this](int) { Guarded([&] { UpdateSpan(); }); });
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
        std::vector<TSplitRow> rows = FReader->SplitsAfter(Model->LastId());
        const auto overs = FReader->OversOf(Model->OpenIds());
        FError = FReader->Error();
        Model->Merge(std::move(rows), overs);
    }
    // The span ends now: the bars of splits that last grow with it, a few pixels at most
    // in the seconds between two looks.
    if (changed || ++FIdleLooks >= kLooksPerRedraw) {
        FIdleLooks = 0;
        UpdateSpan();
    }
}

void THistoryWindow::SetSpan(TSpan Span) {
    // A new index updates through currentIndexChanged; the same one emits nothing.
    if (SpanBox->currentIndex() == Span)
        UpdateSpan();
    else
        SpanBox->setCurrentIndex(Span);
}

qint64 THistoryWindow::SpanFrom() const {
    static constexpr qint64 kSpans[] = {3600, 86400, 7 * 86400};
    const int i = SpanBox->currentIndex();
    return i >= 0 && i < All ? Clock() - kSpans[i] : 0;
}

void THistoryWindow::UpdateSpan() {
    const qint64 from = SpanFrom();
    // A longer span reads the file again for the rows it adds; they come with OnLoaded.
    Model->SetSpanFrom(from);
    Timeline->SetSpan(from, Clock());
    // The timeline's area grows no taller than its rows; with more rows than room it scrolls.
    FScroll->setMaximumHeight(Timeline->sizeHint().height() + 2 * FScroll->frameWidth());
    ShowSummary();
}

void THistoryWindow::ShowSummary() {
    if (!FError.isEmpty()) {
        Summary->setText(QStringLiteral("The history cannot be read: ") + FError);
        return;
    }
    const int shown = Model->rowCount();
    const int lasting = Model->Lasting();
    QString text = shown == 1 ? QStringLiteral("1 split") : QStringLiteral("%1 splits").arg(shown);
    if (lasting > 0)
        text += QStringLiteral(", %1 still split").arg(lasting);
    if (Model->Loading())
        text += QStringLiteral(" so far, reading on");
    Summary->setText(text);
}

void THistoryWindow::ExportTo(const QString& Path) {
    const std::vector<TSplitRow> rows = Model->ShownRows();
    const bool json =
        QFileInfo(Path).suffix().compare(QStringLiteral("json"), Qt::CaseInsensitive) == 0;
    const QByteArray bytes = json ? SplitsJson(rows) : SplitsCsv(rows);
    QSaveFile file(Path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw Exception("Cannot write " + FromQ(Path) + ": " + FromQ(file.errorString()));
}

void THistoryWindow::ExportClick() {
    QString filter;
    QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Export history"), QStringLiteral("history.csv"),
        QStringLiteral("CSV (*.csv);;JSON (*.json)"), &filter);
    if (path.isEmpty())
        return;
    if (QFileInfo(path).suffix().isEmpty())
        path += filter.startsWith(QStringLiteral("JSON")) ? QStringLiteral(".json")
                                                          : QStringLiteral(".csv");
    ExportTo(path);
}

} // namespace corvane
