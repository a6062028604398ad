#include "uMain.h"

#include "history/history.h"
#include "platform/report.h"
#include "platform/visible.h"
#include "window/dialogs/appicon.h"
#include "window/dialogs/uAbout.h"
#include "window/dialogs/uSettings.h"
#include "window/forms/forms.h"
#include "window/history/uHistory.h"

#include <QAction>
#include <QCloseEvent>
#include <QDateTime>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTimeZone>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace corvane {

TMain* Main = nullptr;

namespace {

constexpr int kPanelWidth = 76;
constexpr int kStatusHeight = 21;
constexpr int kItemHeight = 13;
// The panel's last button ends 121 pixels down; below that the status bar.
constexpr int kMinClientHeight = 96 + 25 + 4 + kStatusHeight;

class TItemHeight : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), kItemHeight};
    }
};

} // namespace

namespace {

// A label that gives way when the bar is narrow: its text is cut with an ellipsis rather than
// pushing the other out of the bar.
class TElidedLabel : public QLabel {
public:
    explicit TElidedLabel(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setMinimumWidth(1);
    }
    void SetFullText(const QString& text) {
        FFull = text;
        Elide();
        updateGeometry();
    }
    const QString& FullText() const { return FFull; }
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(FFull) + 2 * margin() + 4,
                QLabel::sizeHint().height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        Elide();
    }

private:
    void Elide() { setText(fontMetrics().elidedText(FFull, Qt::ElideRight, width())); }
    QString FFull;
};

} // namespace

TStatusBar::TStatusBar(QWidget* parent)
    : QStatusBar(parent), FLabel(new QLabel(this)), FState(new TElidedLabel(this)) {
    setSizeGripEnabled(false);
    // Status texts may carry peer text: never read as markup.
    FLabel->setTextFormat(Qt::PlainText);
    // Narrow, both texts are cut rather than laid over each other.
    FLabel->setMinimumWidth(1);
    addWidget(FLabel, 1);
    addPermanentWidget(FState);
}

void TStatusBar::SetStateText(const AnsiString& text) {
    static_cast<TElidedLabel*>(FState)->SetFullText(VisibleText(ToQ(text)));
}

AnsiString TStatusBar::StateText() const {
    return FromQ(static_cast<TElidedLabel*>(FState)->FullText());
}

void TStatusBar::SetSimpleText(const AnsiString& text) {
    FLabel->setText(VisibleText(ToQ(text)));
    if (OnChange)
        OnChange(text);
}

AnsiString TStatusBar::SimpleText() const {
    return FromQ(FLabel->text());
}

TListBox::TListBox(QWidget* parent) : QListWidget(parent), FTimer(new QTimer(this)) {
    setItemDelegate(new TItemHeight(this));
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    FTimer->setSingleShot(true);
    connect(FTimer, &QTimer::timeout, this, [this] { Guarded([this] { Flush(); }); });
    FLastFlush.start();
}

void TListBox::Add(const AnsiString& line) {
    // Lines carry peer names: a format or control character in one must not disguise it.
    FPending << VisibleText(ToQ(line));
    ++FAdded;
    if (Count() > kMaxLines) {
        if (FDropped < count())
            ++FDropped;
        else
            FPending.removeFirst();
    }
    Schedule();
}

void TListBox::SelectLast() {
    FSelected = FAdded - 1;
    Schedule();
}

int TListBox::Count() const {
    return count() - FDropped + int(FPending.size());
}

AnsiString TListBox::Line(int index) const {
    const int row = index + FDropped;
    return FromQ(row < count() ? item(row)->text() : FPending.at(row - count()));
}

void TListBox::Schedule() {
    // At the next loop turn, but no sooner than kFlushMs after the last catch-up.
    if (!FTimer->isActive())
        FTimer->start(int(std::max<qint64>(0, kFlushMs - FLastFlush.elapsed())));
}

void TListBox::Flush() {
    FTimer->stop();
    FLastFlush.restart();
    if (FDropped > 0) {
        model()->removeRows(0, FDropped);
        FDropped = 0;
    }
    // Emptied first: whoever watches the inserted rows reads them through Line().
    if (!FPending.isEmpty())
        addItems(std::exchange(FPending, {}));
    if (FSelected >= 0) {
        // A chosen line since dropped leaves the first one current, as removing it would.
        const int row = count() - int(FAdded - FSelected);
        FSelected = -1;
        const int shown = count() > 0 ? std::max(row, 0) : -1;
        QListWidget::setCurrentRow(shown);
        scrollToItem(item(shown));
    }
}

int TListBox::currentRow() {
    Flush();
    return QListWidget::currentRow();
}

void TListBox::setCurrentRow(int row) {
    Flush();
    QListWidget::setCurrentRow(row);
}

TMain::TMain() : QWidget(nullptr, Qt::Window) {
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Razid Corvane 2.0"));
    setWindowIcon(AppIcon());
    setFont(FormFont());
    setAttribute(Qt::WA_DeleteOnClose);

    StatusBar1 = new TStatusBar(this);
    ListBox1 = new TListBox(this);
    Panel1 = new QWidget(this);
    auto button = [this](const char* caption, int top) {
        auto* b = new QPushButton(QString::fromLatin1(caption), Panel1);
        b->setGeometry(1, top, 75, 25);
        return b;
    };
    Button1 = button("&Start", 4);
    Button2 = button("S&etup", 32);
    Button3 = button("&About", 60);
    Quit = button("&Quit", 96);
    setTabOrder(ListBox1, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, Quit);
    setTabOrder(Quit, Button3);

    FWatch = new TWatch();
    FWatch->OnLine = [this](const TWatchLine& Line) { ShowLine(Line); };
    FWatch->OnStatus = [this](const AnsiString& Text, bool Urgent) { ShowStatus(Text, Urgent); };
    FStateTimer = new QTimer(this);
    FStateTimer->setSingleShot(true);
    FStateTimer->setTimerType(Qt::PreciseTimer);
    connect(FStateTimer, &QTimer::timeout, this, [this] { Guarded([this] { ShowState(); }); });
    FWatch->OnStateChange = [this] { ShowState(); };
    FWatch->OnFailed = [this](const AnsiString& Message, TStopReason) {
        Button1->setText(QStringLiteral("&Start"));
        if (FHistory)
            FHistory->Stopped();
        ShowException(Exception(Message));
    };
    Timer1 = FWatch->Timer1;
    Identd1 = FWatch->Identd1;

    // Every entry from Qt goes through the guard: exceptions never cross the event loop.
    auto wire = [this](QPushButton* b, void (TMain::*handler)()) {
        connect(b, &QPushButton::clicked, this,
                [this, handler] { Guarded([&] { (this->*handler)(); }); });
    };
    wire(Button1, &TMain::Button1Click);
    wire(Button2, &TMain::Button2Click);
    wire(Button3, &TMain::Button3Click);
    wire(Quit, &TMain::QuitClick);

    FHistoryPath = THistory::DefaultPath();
    HistoryAction = new QAction(QStringLiteral("History"), this);
    HistoryAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    HistoryAction->setShortcutContext(Qt::WindowShortcut);
    connect(HistoryAction, &QAction::triggered, this, [this] { Guarded([&] { ShowHistory(); }); });
    addAction(HistoryAction);

    // Narrower or lower than this and a button would be cut.
    setMinimumSize(kPanelWidth + 1, kMinClientHeight);
    resize(314, 158);
    move(229, 103);
    RestorePlace();
    Layout();
    ShowState();
    FormCreate();
    SetMainForm(this);
}

TMain::~TMain() {
    delete FHistoryWindow;
    // Closing ends the program without stopping the watch: nothing is sent.
    delete FWatch;
    // The watch ends here; the history writes what it still holds before it goes.
    if (FHistory && Running())
        FHistory->Stopped();
    FHistory.reset();
    if (Main == this)
        Main = nullptr;
}

void TMain::FormCreate() {
    // The window opens with no baseline: the first listing is the first one compared against.
    FWatch->ForgetPrevious();
}

void TMain::ShowLine(const TWatchLine& Line) {
    ListBox1->Add(Line.Text);
    if (Line.SelectLast)
        ListBox1->SelectLast();
    if (FHistory)
        FHistory->Line(Line);
}

void TMain::KeepHistory(const QString& Path) {
    FHistoryPath = Path;
    FHistory = std::make_unique<THistory>(Path);
    // Said once, in the list, as the watch's own lines are.
    FHistory->OnReport = [this](const AnsiString& Text) {
        ListBox1->Add(Text);
        ListBox1->SelectLast();
    };
}

void TMain::ShowHistory() {
    if (!FHistoryWindow)
        FHistoryWindow = new THistoryWindow(FHistoryPath);
    FHistoryWindow->show();
    FHistoryWindow->raise();
    FHistoryWindow->activateWindow();
}

void TMain::ShowStatus(const AnsiString& Text, bool Urgent) {
    StatusBar1->SetSimpleText(Text);
    if (Urgent)
        StatusBar1->repaint();
}

void TMain::Layout() {
    const int w = width();
    const int h = height();
    StatusBar1->setGeometry(0, h - kStatusHeight, w, kStatusHeight);
    ListBox1->setGeometry(0, 0, std::max(0, w - kPanelWidth), std::max(0, h - kStatusHeight));
    Panel1->setGeometry(w - kPanelWidth, 0, kPanelWidth, std::max(0, h - kStatusHeight));
}

void TMain::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Layout();
}

void TMain::RestorePlace() {
    const std::optional<TWindowPlace> place = LoadWindowPlace();
    if (!place || place->Width < minimumWidth() || place->Height < minimumHeight())
        return;
    // A place on a screen that is gone (a monitor unplugged) would open the window out of
    // sight: then it opens where it was designed to, in the size it had.
    const QRect title(place->Left, place->Top, place->Width, 24);
    bool seen = false;
    for (const QScreen* screen : QGuiApplication::screens())
        seen = seen || screen->availableGeometry().intersects(title);
    resize(place->Width, place->Height);
    if (seen)
        move(place->Left, place->Top);
}

void TMain::closeEvent(QCloseEvent* event) {
    event->accept();
    // Only at the close: the place is the one the window had last. A store that cannot take
    // it is no reason to keep the window open.
    const QRect normal =
        isMinimized() || isMaximized() || isFullScreen() ? normalGeometry() : QRect(pos(), size());
    if (!normal.isValid())
        return;
    try {
        SaveWindowPlace({normal.x(), normal.y(), normal.width(), normal.height()});
    } catch (const Exception& e) {
        std::fprintf(stderr, "corvane: the window's place is not kept: %s\n",
                     OneLine(e.Message()).c_str());
    }
}

AnsiString TMain::StateText(const TWatchState& State, const QTimeZone& Zone) {
    if (!State.Active)
        return "Not watching";
    if (State.ReconnectIn) {
        // Rounded up: "in 0 s" would be said while the attempt is still to come.
        const auto wait = std::chrono::ceil<std::chrono::seconds>(*State.ReconnectIn);
        return "Reconnecting to " + State.Server + " in " + TDetector::DurationText(wait);
    }
    AnsiString text = "Watching " + State.Server + ":" + IntToStr(State.Port) + " as " + State.Nick;
    if (State.Servers)
        text += " \xc2\xb7 " + IntToStr(std::int64_t(*State.Servers)) + " servers";
    if (State.Checked) {
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(State.Checked->time_since_epoch())
                .count(),
            Zone);
        text += " \xc2\xb7 checked " + FromQ(at.toString(QStringLiteral("HH:mm:ss")));
    }
    return text;
}

void TMain::ShowState() {
    const TWatchState state = FWatch->State();
    StatusBar1->SetStateText(StateText(state, QTimeZone::systemTimeZone()));
    // Next just past the wait's next whole second, when its text changes.
    if (state.ReconnectIn)
        FStateTimer->start(int(state.ReconnectIn->count() % 1000) + 1);
    else
        FStateTimer->stop();
}

void TMain::QuitClick() {
    close();
}

bool TMain::Running() const {
    return Button1->text() != QStringLiteral("&Start");
}

void TMain::Button1Click() {
    if (Running())
        Stop();
    else
        Start();
}

void TMain::Start() {
    if (FHistory)
        FHistory->Started(Server);
    try {
        FWatch->Start();
    } catch (...) {
        if (FHistory)
            FHistory->Stopped();
        throw;
    }
    Button1->setText(QStringLiteral("&Stop"));
}

void TMain::Stop() {
    FWatch->Stop();
    Button1->setText(QStringLiteral("&Start"));
    if (FHistory)
        FHistory->Stopped();
}

void TMain::Button2Click() {
    Settings->ShowModal();
}

void TMain::Button3Click() {
    auto* about = new TAbout(this);
    about->ShowModal();
    delete about;
}

void TMain::Timer1Timer() {
    FWatch->Timer1Timer();
}

void TMain::Identd1Request(const AnsiString& PortPair, const AnsiString& IP,
                           const AnsiString& Reply) {
    FWatch->Identd1Request(PortPair, IP, Reply);
}

void TMain::LinksReceived(TStringList& Links) {
    FWatch->LinksReceived(Links);
}

void TMain::LinksRefused() {
    FWatch->LinksRefused();
}

} // namespace corvane
