#include "uMain.h"

#include "tray_item.h"

#include "history/history.h"
#include "history/splits.h"
#include "notify/alerts.h"
#include "notify/notifier.h"
#include "platform/report.h"
#include "platform/visible.h"
#include "window/dialogs/appicon.h"
#include "window/dialogs/uAbout.h"
#include "window/dialogs/uSettings.h"
#include "window/forms/forms.h"
#include "window/history/uHistory.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QDateTime>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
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
// The panel's last button ends 121 pixels down; below that the status bar.
constexpr int kMinClientHeight = 96 + 25 + 4 + kStatusHeight;

} // namespace

TMain::TMain() : QWidget(nullptr, Qt::Window) {
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Razid Corvane 2.0"));
    setFont(FormFont());
    setAttribute(Qt::WA_DeleteOnClose);

    StatusBar1 = new TStatusBar(this);
    ListBox1 = new TListBox(this);
    ListBox1->setAccessibleName(QStringLiteral("Messages"));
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
    FHub = std::make_unique<TWatchHub>(*FWatch);
    FStateTimer = new QTimer(this);
    FStateTimer->setSingleShot(true);
    FStateTimer->setTimerType(Qt::PreciseTimer);
    connect(FStateTimer, &QTimer::timeout, this, [this] { Guarded([this] { ShowState(); }); });
    FHub->Subscribe(
        {.Event = [this](const TWatchLine& Line) { ShowLine(Line); },
         .AnswerEvent =
             [this](const TWatchLine& Line) {
                 if (Line.What == TEvent::SplitFound)
                     ++FAnswerSplits;
             },
         .Answered = [this] { Answered(); },
         .Connection = [this](bool) { UpdateTray(); },
         .Status = [this](const AnsiString& Text, bool Urgent) { ShowStatus(Text, Urgent); },
         .StateChanged =
             [this] {
                 ShowState();
                 UpdateMap();
             },
         .Failed =
             [this](const AnsiString& Message, TStopReason Reason) {
                 UpdateTray();
                 if (Reason == TStopReason::Certificate)
                     return CertificateFailed(Message);
                 // The list keeps what the box said once it is closed.
                 ShowFailure(Message);
                 ShowException(Exception(Message));
             }});
    Timer1 = FWatch->Timer1;
    Identd1 = FWatch->Identd1;

    FNotifier = std::make_unique<TNotifier>();
    // A click on a notification brings the window up, from the tray or another desktop.
    FNotifier->OnActivated = [this] { ShowWindow(); };
    FAlerts =
        std::make_unique<TAlerts>(*FWatch, [this](const QString& Summary, const QString& Body) {
            FNotifier->Send(Summary, Body);
        });
    // The dialog's Notify holds at once, for a running watch too.
    FAlerts->Wanted = [] { return Notify; };
    FHub->Subscribe(FAlerts->Listener());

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
    // The window's own views: a key of the window's, and in the list's menu too.
    auto view = [this](const QString& Text, Qt::Key Key, void (TMain::*show)()) {
        auto* a = new QAction(Text, this);
        a->setShortcut(QKeySequence(Qt::CTRL | Key));
        a->setShortcutContext(Qt::WindowShortcut);
        connect(a, &QAction::triggered, this, [this, show] { Guarded([&] { (this->*show)(); }); });
        addAction(a);
        ListBox1->ViewActions.push_back(a);
        return a;
    };
    HistoryAction = view(QStringLiteral("&History"), Qt::Key_H, &TMain::ShowHistory);
    MapAction = view(QStringLiteral("Network &map"), Qt::Key_M, &TMain::ShowMap);

    // Narrower or lower than this and a button would be cut.
    setMinimumSize(kPanelWidth + 1, kMinClientHeight);
    resize(314, 158);
    move(229, 103);
    RestorePlace();
    Layout();
    ShowState();
    // Last: its images are decoded meanwhile (PrepareAppIcon).
    setWindowIcon(AppIcon());
    MakeTray();
    FormCreate();
    SetMainForm(this);
}

TMain::~TMain() {
    delete FHistoryWindow;
    delete FMapWindow;
    // Closing ends the program without stopping the watch: nothing is sent.
    delete FWatch;
    // The watch ends here; the history writes what it still holds before it goes.
    FHub->End();
    FHistory.reset();
    if (Main == this)
        Main = nullptr;
}

void TMain::FormCreate() {
    // The window opens with no baseline: the first listing is the first one compared against.
    FWatch->ForgetPrevious();
}

void TMain::ShowLine(const TWatchLine& Line) {
    // A server name may not pass for another: it is shown as the host name it should be.
    ListBox1->Add(Line.ShownText());
    if (Line.SelectLast)
        ListBox1->SelectLast();
}

void TMain::KeepHistory(const QString& Path) {
    FHistoryPath = Path;
    if (FHistory)
        FHub->Unsubscribe(FHistoryListener);
    FHistory = std::make_unique<THistory>(Path);
    FHistoryListener = FHub->Subscribe(FHistory->Listener());
    // Said once, in the list, as the watch's own lines are.
    FHistory->OnReport = [this](const AnsiString& Text) {
        ListBox1->Add(Text);
        ListBox1->SelectLast();
    };
    FHistory->OnLeft = [this](std::vector<TLeftSplit> Splits) {
        FWatch->Inherit(std::move(Splits));
    };
}

void TMain::ShowMap() {
    if (!FMapWindow)
        FMapWindow = new TMapWindow();
    FMapWindow->show();
    FMapWindow->raise();
    FMapWindow->activateWindow();
    UpdateMap();
}

void TMain::UpdateMap() {
    if (!FMapWindow || !FMapWindow->isVisible())
        return;
    const std::shared_ptr<const TNetTree>& tree = FWatch->Detector().Shape().Tree();
    if (!tree) {
        if (FWatch->Previous())
            FMapWindow->SetEmpty(QStringLiteral("The last listing told no uplinks."));
        return;
    }
    // Steady times into the wall clock's: the map shows when each server left.
    const TClockTime steadyNow = FWatch->Clock();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::vector<TMapSplit> splits;
    for (const auto& [server, at] : FWatch->Detector().OpenSplits()) {
        const TLinkEntry* last = FWatch->Detector().Shape().Gone(server);
        const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(steadyNow - at);
        splits.push_back(
            {last ? *last : TLinkEntry{server, {}, std::nullopt, {}}, now.addMSecs(-ago.count())});
    }
    FMapWindow->SetNetwork(*tree, splits, now);
}

void TMain::ShowHistory() {
    if (!FHistoryWindow)
        FHistoryWindow = new THistoryWindow(FHistoryPath);
    FHistoryWindow->show();
    FHistoryWindow->raise();
    FHistoryWindow->activateWindow();
}

void TMain::Answered() {
    const int splits = std::exchange(FAnswerSplits, 0);
    UpdateTray();
    // Once for the whole answer, however many splits it brings.
    if (Notify && !isActiveWindow() && splits > 0)
        QApplication::alert(this);
}

TMain::TTrayState TMain::TrayState() const {
    if (!FWatch->Running())
        return TTrayState::NotWatching;
    if (FWatch->Disconnected())
        return TTrayState::Disconnected;
    if (FWatch->Detector().SplitsOpen() > 0)
        return TTrayState::Split;
    return TTrayState::Watching;
}

namespace {} // namespace

QColor TMain::StateColour(TTrayState State) {
    switch (State) {
    case TTrayState::Watching:
        return {0x2e, 0xa0, 0x43};
    case TTrayState::Split:
        return {0xd0, 0x20, 0x20};
    case TTrayState::Disconnected:
        return {0xe0, 0x90, 0x10};
    case TTrayState::NotWatching:
        break;
    }
    return {0x90, 0x90, 0x90};
}

QIcon TMain::StateIcon(TTrayState State) {
    // The dot covers the icon's own orange node, which would otherwise read as "disconnected"
    // in every state.
    QPixmap pixmap = AppIcon().pixmap(48, 48);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(StateColour(State));
    p.drawEllipse(QRectF(27, 27, 19, 19));
    return QIcon(pixmap);
}

void TMain::ShowWindow() {
    showNormal();
    raise();
    activateWindow();
}

QMenu* TMain::TrayMenu() {
    if (FTrayMenu)
        return FTrayMenu;
    FTrayMenu = new QMenu(this);
    auto item = [&](const char* text, std::function<void()> act) {
        QAction* a = FTrayMenu->addAction(QString::fromLatin1(text));
        connect(a, &QAction::triggered, this, [act] { Guarded(act); });
        return a;
    };
    item("Show", [this] { ShowWindow(); });
    FTrayStart = item("Start", [this] { Button1Click(); });
    FTrayMenu->addSeparator();
    item("Quit", [this] { QuitClick(); });
    return FTrayMenu;
}

void TMain::MakeTray() {
    if (Tray || TrayItem)
        return;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        Tray = new QSystemTrayIcon(this);
        Tray->setContextMenu(TrayMenu());
        connect(Tray, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason r) {
                    if (r == QSystemTrayIcon::Trigger)
                        Guarded([this] { ShowWindow(); });
                });
    } else if (FTrayBus.isConnected() && FTrayBus.interface()->isServiceRegistered(
                                             QString::fromLatin1(TTrayItem::WatcherService))) {
        // A tray on the bus that came after Qt looked: an item of our own.
        TrayItem = new TTrayItem(FTrayBus, this);
        TrayItem->OnActivate = [this] { ShowWindow(); };
        TrayItem->OnContextMenu = [this](int X, int Y) { TrayMenu()->popup(QPoint(X, Y)); };
    } else {
        WatchForTray();
        return;
    }
    TrayMenu();
    // Later: either may be telling of the tray now.
    for (QObject* o : {static_cast<QObject*>(std::exchange(FTrayWatcher, nullptr)),
                       static_cast<QObject*>(std::exchange(FTrayLook, nullptr))})
        if (o)
            o->deleteLater();
    FTrayShown.reset();
    UpdateTray();
    if (Tray)
        Tray->show();
}

void TMain::WatchForTray() {
    // A panel started after the program: its watcher comes on the bus, or (an X tray) its
    // selection gets an owner, which only a look tells.
    if (!FTrayWatcher && FTrayBus.isConnected()) {
        FTrayWatcher =
            new QDBusServiceWatcher(QString::fromLatin1(TTrayItem::WatcherService), FTrayBus,
                                    QDBusServiceWatcher::WatchForRegistration, this);
        connect(FTrayWatcher, &QDBusServiceWatcher::serviceRegistered, this,
                [this] { Guarded([this] { MakeTray(); }); });
    }
    if (!FTrayLook && QGuiApplication::platformName() == QStringLiteral("xcb")) {
        FTrayLook = new QTimer(this);
        FTrayLook->setInterval(kTrayLookMs);
        connect(FTrayLook, &QTimer::timeout, this, [this] {
            Guarded([this] {
                if (QSystemTrayIcon::isSystemTrayAvailable())
                    MakeTray();
            });
        });
        FTrayLook->start();
    }
}

void TMain::UpdateTray() {
    if (!Tray && !TrayItem)
        return;
    const TTrayState state = TrayState();
    FTrayStart->setText(Running() ? QStringLiteral("Stop") : QStringLiteral("Start"));
    if (FTrayShown == state)
        return;
    FTrayShown = state;
    const QString network = VisibleText(ToQ(FWatch->Settings().Server));
    static const char* const texts[] = {"Not watching", "Watching ", "Split in progress on ",
                                        "Disconnected from "};
    const QString tip = QStringLiteral("Corvane: ") + QString::fromLatin1(texts[int(state)]) +
                        (state == TTrayState::NotWatching ? QString() : network);
    if (Tray) {
        Tray->setIcon(StateIcon(state));
        Tray->setToolTip(tip);
    }
    if (TrayItem) {
        TrayItem->SetIcon(StateIcon(state));
        TrayItem->SetToolTip(tip);
    }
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
    return StateForms(State, Zone, QStringLiteral("HH:mm:ss")).front();
}

TStringList TMain::StateForms(const TWatchState& State, const QTimeZone& Zone) {
    return StateForms(State, Zone, QStringLiteral("HH:mm"));
}

TStringList TMain::StateForms(const TWatchState& State, const QTimeZone& Zone,
                              const QString& TimeFormat) {
    if (!State.Active)
        return {"Not watching"};
    if (State.ReconnectIn) {
        // Rounded up: "in 0 s" would be said while the attempt is still to come.
        const AnsiString wait =
            TDetector::DurationText(std::chrono::ceil<std::chrono::seconds>(*State.ReconnectIn));
        return {"Reconnecting to " + State.Server + " in " + wait, "Reconnecting in " + wait};
    }
    const AnsiString at = State.Server + ":" + IntToStr(State.Port);
    const AnsiString watching = "Watching " + at + " as " + State.Nick;
    // What a listing tells, each part a form of its own when the bar is narrow.
    TStringList parts;
    if (State.Servers)
        parts.push_back(IntToStr(std::int64_t(*State.Servers)) + " servers");
    AnsiString checked;
    if (State.Checked) {
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(State.Checked->time_since_epoch())
                .count(),
            Zone);
        checked = FromQ(time.toString(TimeFormat));
        parts.push_back(checked);
    }
    const AnsiString dot = " \xc2\xb7 ";
    const auto join = [&](std::size_t From) {
        AnsiString text;
        for (std::size_t i = From; i < parts.size(); ++i)
            text += (text.empty() ? "" : dot) + parts[i];
        return text;
    };
    AnsiString whole = watching;
    if (State.Servers)
        whole += dot + parts.front();
    if (State.Checked)
        whole += dot + "checked " + checked;
    TStringList forms{whole};
    if (parts.empty()) {
        forms.push_back(at);
        return forms;
    }
    forms.push_back(at + dot + join(0));
    for (std::size_t from = 0; from < parts.size(); ++from)
        forms.push_back(join(from));
    return forms;
}

void TMain::ShowState() {
    const TWatchState state = FWatch->State();
    Button1->setText(state.Active ? QStringLiteral("&Stop") : QStringLiteral("&Start"));
    const QTimeZone zone = QTimeZone::systemTimeZone();
    StatusBar1->SetStateText(StateForms(state, zone), StateText(state, zone));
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
    return FWatch->Running();
}

void TMain::Button1Click() {
    if (Running())
        Stop();
    else
        Start();
}

void TMain::ShowFailure(const AnsiString& Message) {
    ListBox1->Add(OneLine(Message));
    ListBox1->SelectLast();
}

TWatchSettings TMain::StoredSettings() {
    TWatchSettings s{Server, Port, UserName, RealName, NickName, Tls, {}};
    if (s.Tls)
        s.TrustedFingerprint = TrustedCertificate(s.Server + ":" + IntToStr(s.Port));
    return s;
}

void TMain::Start() {
    try {
        // The values as they are now, for the whole run: a Setup OK meanwhile is for the next.
        FHub->Start(StoredSettings());
    } catch (const Exception& e) {
        ShowFailure(e.Message());
        throw;
    }
    UpdateTray();
}

void TMain::Stop() {
    FHub->Stop();
    UpdateTray();
}

void TMain::CertificateFailed(const AnsiString& Message) {
    const TWatch::TCertificate cert = FWatch->PendingCertificate();
    if (!AskYesNo(Message + "\r\rTrust this certificate for " + cert.Key + "?")) {
        ShowFailure("Certificate of " + cert.Key + " not trusted: not watching");
        return;
    }
    TrustCertificate(cert.Key, cert.Fingerprint);
    Start();
}

void TMain::Button2Click() {
    // Made at its first showing, so that the window comes up sooner: its edits get the same
    // values then, since only this dialog changes them.
    if (!Settings)
        Settings = new TSettings();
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
