#include "uMain.h"

#include "platform/report.h"
#include "platform/visible.h"
#include "window/dialogs/appicon.h"
#include "window/dialogs/uAbout.h"
#include "window/dialogs/uSettings.h"
#include "window/forms/forms.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <algorithm>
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

TStatusBar::TStatusBar(QWidget* parent) : QStatusBar(parent), FLabel(new QLabel(this)) {
    setSizeGripEnabled(false);
    // Status texts may carry peer text: never read as markup.
    FLabel->setTextFormat(Qt::PlainText);
    addWidget(FLabel, 1);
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
    FWatch->OnFailed = [this](const AnsiString& Message, TStopReason) {
        Button1->setText(QStringLiteral("&Start"));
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

    // Narrower or lower than this and a button would be cut.
    setMinimumSize(kPanelWidth + 1, kMinClientHeight);
    resize(314, 158);
    move(229, 103);
    Layout();
    FormCreate();
    SetMainForm(this);
}

TMain::~TMain() {
    // Closing ends the program without stopping the watch: nothing is sent.
    delete FWatch;
    if (Main == this)
        Main = nullptr;
}

void TMain::FormCreate() {
    // The window opens with no baseline: the first listing is the first one compared against.
    FWatch->ForgetPrevious();
}

void TMain::ShowLine(const TWatchLine& Line) {
    // A server name may not pass for another: it is shown as the host name it should be.
    ListBox1->Add(WithVisibleName(Line.Text, Line.Server));
    if (Line.SelectLast)
        ListBox1->SelectLast();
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

void TMain::closeEvent(QCloseEvent* event) {
    event->accept();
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
    FWatch->Start();
    Button1->setText(QStringLiteral("&Stop"));
}

void TMain::Stop() {
    FWatch->Stop();
    Button1->setText(QStringLiteral("&Start"));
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
