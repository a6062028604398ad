#include "list_box.h"

#include "history/splits.h"
#include "platform/report.h"
#include "platform/visible.h"
#include "window/forms/forms.h"

#include <QAbstractListModel>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QSaveFile>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <numeric>
#include <optional>
#include <utility>

namespace corvane {

namespace {

constexpr int kItemHeight = 13;

class TItemHeight : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), kItemHeight};
    }
};

} // namespace

// The lines of the list. The view's rows are the lines it was last brought up to; lines
// dropped since stay rows, with no text, until the next catch-up removes them, so that the
// memory they held is given back at once.
class TLogModel : public QAbstractListModel {
public:
    struct TLine {
        QString Text;
        qint64 Ms; // when it was added, since the epoch
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : FRows; }

    QVariant data(const QModelIndex& index, int role) const override {
        const TLine* line = At(index.row());
        if (!line)
            return {};
        if (role == Qt::DisplayRole)
            return Cut(line->Text);
        if (role == Qt::ToolTipRole)
            return TimeText(line->Ms);
        return {};
    }

    void Add(QString Text, qint64 Ms) {
        FBytes += Size(Text);
        FLines.push_back({std::move(Text), Ms});
        while (!FLines.empty() &&
               (int(FLines.size()) > TListBox::kMaxLines || FBytes > TListBox::kMaxBytes)) {
            FBytes -= Size(FLines.front().Text);
            FLines.pop_front();
            ++FFirst;
        }
    }

    // Brings the rows up to the lines; returns the rows removed from the front.
    int SyncRows() {
        const int drop = int(std::clamp<qint64>(FFirst - FRowsFirst, 0, FRows));
        if (drop > 0) {
            beginRemoveRows({}, 0, drop - 1);
            FRowsFirst += drop;
            FRows -= drop;
            endRemoveRows();
        }
        if (FRows == 0)
            FRowsFirst = FFirst;
        const int add = int(FLines.size()) - FRows;
        if (add > 0) {
            beginInsertRows({}, FRows, FRows + add - 1);
            FRows += add;
            endInsertRows();
        }
        return drop;
    }

    void Clear() {
        beginResetModel();
        FFirst += qint64(FLines.size());
        FLines.clear();
        FBytes = 0;
        FRowsFirst = FFirst;
        FRows = 0;
        endResetModel();
    }

    const TLine& Line(int index) const { return FLines.at(std::size_t(index)); }
    int Count() const { return int(FLines.size()); }
    qsizetype Bytes() const { return FBytes; }
    // Numbers that name a line across removals: of the first line, of the first row.
    qint64 First() const { return FFirst; }
    qint64 RowsFirst() const { return FRowsFirst; }

    static QString Cut(const QString& Text) {
        if (Text.size() <= TListBox::kMaxShown)
            return Text;
        qsizetype n = TListBox::kMaxShown;
        if (Text.at(n - 1).isHighSurrogate())
            --n;
        return Text.left(n) + QChar(0x2026);
    }

    // To the second, as the history shows its times; the times are after 1970, so the
    // division drops the milliseconds as the text did.
    static QString TimeText(qint64 Ms) { return LocalTimeText(Ms / 1000); }

private:
    static qsizetype Size(const QString& Text) { return Text.size() * qsizetype(sizeof(QChar)); }

    const TLine* At(int row) const {
        const qint64 n = FRowsFirst + row - FFirst;
        return n >= 0 && n < qint64(FLines.size()) ? &FLines[std::size_t(n)] : nullptr;
    }

    std::deque<TLine> FLines;
    qint64 FFirst = 0; // the number of FLines.front()
    qsizetype FBytes = 0;
    qint64 FRowsFirst = 0; // the number of the line in row 0
    int FRows = 0;
};

TListBox::TListBox(QWidget* parent)
    : QListView(parent), FModel(new TLogModel(this)), FTimer(new QTimer(this)) {
    setModel(FModel);
    setItemDelegate(new TItemHeight(this));
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    FTimer->setSingleShot(true);
    connect(FTimer, &QTimer::timeout, this, [this] { Guarded([this] { Flush(); }); });
    FLastFlush.start();

    // At the bottom the view follows; moved up by the user, it stays until moved back down.
    QScrollBar* bar = verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (!FScrolling)
            FFollow = value >= bar->maximum();
    });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
        if (FFollow) {
            const QScopedValueRollback own(FScrolling, true);
            bar->setValue(max);
        }
    });

    auto action = [this](const char* text, QKeySequence keys, void (TListBox::*handler)()) {
        auto* a = new QAction(QString::fromLatin1(text), this);
        a->setShortcut(keys);
        a->setShortcutContext(Qt::WidgetShortcut);
        connect(a, &QAction::triggered, this,
                [this, handler] { Guarded([&] { (this->*handler)(); }); });
        addAction(a);
        return a;
    };
    CopyAction = action("&Copy", QKeySequence::Copy, &TListBox::CopySelection);
    SelectAllAction = action("Select &all", QKeySequence::SelectAll, &TListBox::SelectAllLines);
    SaveAction = action("&Save log...", QKeySequence(), &TListBox::SaveLog);
    ClearAction = action("C&lear", QKeySequence(), &TListBox::Clear);
}

TListBox::~TListBox() = default;

void TListBox::Add(const AnsiString& line) {
    // Lines carry peer names: a format or control character in one must not disguise it.
    FModel->Add(VisibleText(ToQ(line)), QDateTime::currentMSecsSinceEpoch());
    Schedule();
}

void TListBox::SelectLast() {
    FSelected = FModel->First() + FModel->Count() - 1;
    Schedule();
}

int TListBox::Count() const {
    return FModel->Count();
}

AnsiString TListBox::Line(int index) const {
    return FromQ(FModel->Line(index).Text);
}

QDateTime TListBox::Time(int index) const {
    return QDateTime::fromMSecsSinceEpoch(FModel->Line(index).Ms);
}

QString TListBox::Shown(int index) const {
    return TLogModel::Cut(FModel->Line(index).Text);
}

qsizetype TListBox::Bytes() const {
    return FModel->Bytes();
}

void TListBox::Schedule() {
    // At the next loop turn, but no sooner than kFlushMs after the last catch-up.
    if (!FTimer->isActive())
        FTimer->start(int(std::max<qint64>(0, kFlushMs - FLastFlush.elapsed())));
}

void TListBox::Flush() {
    FTimer->stop();
    FLastFlush.restart();
    QScrollBar* bar = verticalScrollBar();
    // Only the user's own scrolling changes whether the view follows.
    const bool follow = FFollow;
    const QScopedValueRollback own(FScrolling, true);
    // Scrolled up, the line at the top stays there while older ones go.
    std::optional<qint64> top;
    if (!follow) {
        const QModelIndex at = indexAt(QPoint(0, 0));
        if (at.isValid())
            top = FModel->RowsFirst() + at.row();
    }
    const int dropped = FModel->SyncRows();
    if (top && dropped > 0) {
        const qint64 row = *top - FModel->RowsFirst();
        if (row >= 0)
            scrollTo(FModel->index(int(row)), QAbstractItemView::PositionAtTop);
        else
            bar->setValue(0);
    }
    if (FSelected >= 0) {
        // A chosen line since dropped leaves the first one current, as removing it would.
        const qint64 row = FSelected - FModel->RowsFirst();
        FSelected = -1;
        const int rows = FModel->rowCount({});
        const QModelIndex shown =
            rows > 0 ? FModel->index(int(std::clamp<qint64>(row, 0, rows - 1))) : QModelIndex();
        // Selecting scrolls to the line; scrolled up, the view stays.
        const int value = bar->value();
        selectionModel()->setCurrentIndex(shown, QItemSelectionModel::ClearAndSelect);
        if (!follow)
            bar->setValue(value);
    }
    if (follow)
        scrollToBottom();
    FFollow = follow;
}

int TListBox::currentRow() {
    Flush();
    return currentIndex().isValid() ? currentIndex().row() : -1;
}

void TListBox::setCurrentRow(int row) {
    Flush();
    selectionModel()->setCurrentIndex(FModel->index(row), QItemSelectionModel::ClearAndSelect);
}

QString TListBox::Text(const std::vector<int>& Rows) {
    QString out;
    for (int row : Rows) {
        const TLogModel::TLine& l = FModel->Line(row);
        out += TLogModel::TimeText(l.Ms) + QLatin1Char(' ') + l.Text + QLatin1Char('\n');
    }
    return out;
}

QString TListBox::SelectedText() {
    Flush();
    std::vector<int> rows;
    for (const QItemSelectionRange& r : selectionModel()->selection()) {
        for (int row = r.top(); row <= r.bottom(); ++row)
            rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return Text(rows);
}

QString TListBox::AllText() {
    std::vector<int> rows(static_cast<std::size_t>(Count()));
    std::iota(rows.begin(), rows.end(), 0);
    return Text(rows);
}

void TListBox::CopySelection() {
    QString text = SelectedText();
    if (text.isEmpty())
        return;
    text.chop(1); // one a line, the last one with no line break to paste
    QGuiApplication::clipboard()->setText(text);
}

void TListBox::SelectAllLines() {
    Flush();
    selectAll();
}

void TListBox::SaveTo(const QString& File) {
    QSaveFile f(File);
    if (!f.open(QIODevice::WriteOnly) || f.write(AllText().toUtf8()) < 0 || !f.commit())
        throw Exception("Could not save the log to " + FromQ(File) + ": " + FromQ(f.errorString()));
}

void TListBox::SaveLog() {
    const QString file = QFileDialog::getSaveFileName(
        this, QStringLiteral("Save log"), QDir::home().filePath(QStringLiteral("corvane.log")),
        QStringLiteral("Text files (*.log *.txt);;All files (*)"));
    if (!file.isEmpty())
        SaveTo(file);
}

void TListBox::Clear() {
    FSelected = -1;
    FModel->Clear();
}

void TListBox::contextMenuEvent(QContextMenuEvent* event) {
    Guarded([&] {
        Flush();
        CopyAction->setEnabled(selectionModel()->hasSelection());
        SelectAllAction->setEnabled(Count() > 0);
        SaveAction->setEnabled(Count() > 0);
        ClearAction->setEnabled(Count() > 0);
        QMenu menu(this);
        menu.addAction(CopyAction);
        menu.addAction(SelectAllAction);
        menu.addSeparator();
        menu.addAction(SaveAction);
        menu.addAction(ClearAction);
        if (!ViewActions.isEmpty())
            menu.addSeparator();
        menu.addActions(ViewActions);
        menu.exec(event->globalPos());
        // The keys stay as they were: Ctrl+C copies what is selected by then.
        for (QAction* a : {CopyAction, SelectAllAction, SaveAction, ClearAction})
            a->setEnabled(true);
    });
}
} // namespace corvane
