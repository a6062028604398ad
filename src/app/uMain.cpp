/*
 * Builds the main window and runs the watch inside it. Start opens the session and asks for the
 * first listing; each listing that arrives is compared with the one before, names that are gone go
 * into the list box, and a timer then asks for the next listing. So the loop is driven in turn by
 * the session's callbacks and by Timer1. The session pointer is shared by these steps and is null
 * while no session exists.
 */
#include "uMain.h"

#include "dialogs/appicon.h"
#include "dialogs/uAbout.h"
#include "dialogs/uSettings.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "platform/forms.h"
#include "uCorvane.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>

namespace corvane {

TMain* Main = nullptr;
// Owned by the window: Start creates the session, while Stop, a failed connect and the destructor
// delete it. Each of them sets the pointer back to null, because Timer1Timer tests it before use.
TCorvane* Watcher = nullptr;

namespace {

// Pixels. The panel is just wide enough for its buttons, which start at x = 1 and are 75 wide: 1 +
// 75 = 76.
constexpr int kPanelWidth = 76;
constexpr int kStatusHeight = 21;
constexpr int kItemHeight = 13;

QFont FormFont() {
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    return font;
}

class TItemHeight : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Keeps the width the base class works out and fixes only the height, so rows stay equally
    // high whatever the font, as setUniformItemSizes in TListBox expects.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), kItemHeight};
    }
};

// Equal once both are upper-cased (ASCII letters only), without building the copies.
bool SameText(const AnsiString& a, const AnsiString& b) {
    // Besides being quick, this keeps the loop in range: it runs to a.size() but indexes both
    // strings.
    if (a.size() != b.size())
        return false;
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (up(a[i]) != up(b[i]))
            return false;
    }
    return true;
}

} // namespace

TStatusBar::TStatusBar(QWidget* parent) : QStatusBar(parent), FLabel(new QLabel(this)) {
    setSizeGripEnabled(false);
    addWidget(FLabel, 1);
}

void TStatusBar::SetSimpleText(const AnsiString& text) {
    FLabel->setText(ToQ(text));
    if (OnChange)
        OnChange(text);
}

AnsiString TStatusBar::SimpleText() const {
    return FromQ(FLabel->text());
}

TListBox::TListBox(QWidget* parent) : QListWidget(parent) {
    setItemDelegate(new TItemHeight(this));
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
}

void TListBox::Add(const AnsiString& line) {
    addItem(ToQ(line));
}

// Call it after an Add: it works on the row count() - 1, which does not exist in an empty list.
void TListBox::SelectLast() {
    setCurrentRow(count() - 1);
    scrollToItem(item(count() - 1));
}

AnsiString TListBox::Line(int index) const {
    return FromQ(item(index)->text());
}

TMain::TMain() : QWidget(nullptr, Qt::Window) {
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Razid Corvane 2.0"));
    setWindowIcon(AppIcon());
    setFont(FormFont());
    // Closing the window deletes it, so it has to live on the heap, and the destructor's clean-up
    // runs as a result of the close.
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
    // The tab order differs from the order on screen: Quit comes before About.
    setTabOrder(ListBox1, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, Quit);
    setTabOrder(Quit, Button3);

    Timer1 = new QTimer(this);
    Timer1->setInterval(2000);

    Identd1 = new TIdentd(nullptr);
    Identd1->SetPort(113);
    Identd1->System = "UNIX";
    // The handler captures this, which holds because the destructor deletes Identd1 before the
    // window is gone.
    Identd1->OnRequest = [this](const AnsiString& PortPair, const AnsiString& IP,
                                const AnsiString& Reply) { Identd1Request(PortPair, IP, Reply); };
    Identd1->SetEnabled(false);

    // Every entry from Qt goes through the guard: exceptions never cross the event loop.
    auto wire = [this](QPushButton* b, void (TMain::*handler)()) {
        // The handler is a member pointer, captured by value since wire's parameters are gone by
        // the time of a click.
        connect(b, &QPushButton::clicked, this,
                [this, handler] { Guarded([&] { (this->*handler)(); }); });
    };
    wire(Button1, &TMain::Button1Click);
    wire(Button2, &TMain::Button2Click);
    wire(Button3, &TMain::Button3Click);
    wire(Quit, &TMain::QuitClick);
    connect(Timer1, &QTimer::timeout, this, [this] { Guarded([&] { Timer1Timer(); }); });

    resize(314, 158);
    move(229, 103);
    Layout();
    FormCreate();
}

TMain::~TMain() {
    // Closing ends the program without stopping the watch: nothing is sent.
    delete Watcher;
    Watcher = nullptr;
    delete Identd1;
    if (Main == this)
        Main = nullptr;
}

void TMain::FormCreate() {
    FPrevious.reset();
    Watcher = nullptr;
}

// Places the widgets by hand from the current size. At 314 x 158 the list gets 314 - 76 = 238 by
// 158 - 21 = 137, the panel starts at x = 238 and the status bar at y = 137. The max calls keep
// sizes from going negative in a very small window.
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
    // The caption of Button1 is the state itself: Start and Stop change it, so the texts here and
    // there must stay the same, ampersand included.
    return Button1->text() != QStringLiteral("&Start");
}

void TMain::Button1Click() {
    if (Running())
        Stop();
    else
        Start();
}

void TMain::Start() {
    Identd1->UserID = UserName;
    try {
        // A failure to open the ident port is only reported in the list; the watch goes on without
        // that service.
        Identd1->SetEnabled(true);
    } catch (const ESocketError&) {
        ListBox1->Add("Identd port already in use,");
        ListBox1->Add("Identd servive not started");
        ListBox1->SelectLast();
    }
    // The session receives these values in its constructor, so a later change to them takes effect
    // only at the next Start.
    Watcher = new TCorvane(Port, Server, UserName, LocalName(), RealName, NickName);
    Watcher->OnLinks = [this](TStringList& Links) { LinksReceived(Links); };
    Watcher->OnLinksRefused = [this] { LinksRefused(); };
    try {
        Watcher->Connect();
    } catch (...) {
        // Removes the half-made session and lets the error go on to the guard around the click.
        // The caption has not changed yet, so the next click is a Start again.
        delete Watcher;
        Watcher = nullptr;
        throw;
    }
    Watcher->RequestLinks();
    StatusBar1->SetSimpleText("Retrieving links list...");
    Button1->setText(QStringLiteral("&Stop"));
}

// FPrevious is kept, so the first listing after a restart is compared with the last one from
// before the stop.
void TMain::Stop() {
    Identd1->SetEnabled(false);
    Timer1->stop();
    delete Watcher;
    Watcher = nullptr;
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
    // The timer would repeat by itself. Stopping it gives one request per wait; the next wait
    // begins only when the listing has come or was refused.
    Timer1->stop();
    StatusBar1->SetSimpleText("Looking for splits...");
    if (Watcher)
        Watcher->RequestLinks();
}

void TMain::Identd1Request(const AnsiString&, const AnsiString& IP, const AnsiString& Reply) {
    ListBox1->Add("Identd request from " + IP);
    ListBox1->Add("Replied " + Reply);
    ListBox1->SelectLast();
}

bool TMain::ListContains(const TStringList& List, const AnsiString& Text) {
    for (const AnsiString& entry : List) {
        if (SameText(entry, Text))
            return true;
    }
    return false;
}

// Runs inside the session's ParseLine, on the session's own list, so the session must not be
// deleted from here.
void TMain::LinksReceived(TStringList& Links) {
    StatusBar1->SetSimpleText("Comparing...");
    if (FPrevious) {
        // Only names that disappeared are reported: with A and B before and B and C now, A is
        // listed and C passes silently. The first listing has nothing to be compared with.
        for (const AnsiString& entry : *FPrevious) {
            if (!ListContains(Links, entry))
                ListBox1->Add("Split found : " + entry);
        }
    }
    // Keeps a copy, because the next RequestLinks clears the list that Links refers to.
    FPrevious = Links;
    StatusBar1->SetSimpleText("");
    Timer1->start();
}

void TMain::LinksRefused() {
    // No listing comes for this LINKS: wait as after a comparison and ask again.
    StatusBar1->SetSimpleText("");
    Timer1->start();
}

} // namespace corvane
