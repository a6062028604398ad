#pragma once
// The main window: message list, status line, the Start/Stop button; a view of the watch.

#include "core/split_shape.h"
#include "core/watch_hub.h"
#include "platform/classes.h"
#include "platform/sysutils.h"
#include "window/history/uHistory.h"
#include "window/list_box.h"
#include "window/map/map_window.h"
#include "window/status_bar.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QElapsedTimer>
#include <QIcon>
#include <QListView>
#include <QPointer>
#include <QStatusBar>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QPushButton;
class QTimeZone;
class QTimer;
class QLabel;
class QSystemTrayIcon;
class QMenu;
class QDBusServiceWatcher;

namespace corvane {

class TAlerts;
class TTrayItem;
class TIdentd;
class THistory;
class TNotifier;

class TMain : public QWidget {
public:
    TMain();
    ~TMain() override;

    TStatusBar* StatusBar1;
    TListBox* ListBox1;
    QWidget* Panel1;
    QPushButton* Button1;
    QPushButton* Button2;
    QPushButton* Button3;
    QPushButton* Quit;
    // The watch's own timer and ident server.
    QTimer* Timer1;
    TIdentd* Identd1;
    // The history of splits, Ctrl+H; the list's context menu offers it too.
    QAction* HistoryAction;
    QAction* MapAction;
    // The tray icon, where the desktop has a tray; or, for a tray on the session bus that
    // came after the start, an item of our own.
    QSystemTrayIcon* Tray = nullptr;
    TTrayItem* TrayItem = nullptr;
    // The bus the tray is looked for on; tests set their own before the window is made.
    static inline QDBusConnection (*TrayBus)() = [] { return QDBusConnection::sessionBus(); };
    enum class TTrayState { NotWatching, Watching, Split, Disconnected };
    TTrayState TrayState() const;
    // The tray's icon for a state: the program's icon with a dot of the state's colour (grey,
    // green, red, orange), as the README's table has them.
    static QIcon StateIcon(TTrayState State);
    static QColor StateColour(TTrayState State);
    // Brings the window up: the tray's Show, a click on a notification.
    void ShowWindow();
    // A watch that did not start or stopped by itself: its message, one line, in the list.
    void ShowFailure(const AnsiString& Message);

    void FormCreate();
    void QuitClick();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Timer1Timer();
    void Identd1Request(const AnsiString& PortPair, const AnsiString& IP, const AnsiString& Reply);

    void LinksReceived(TStringList& Links);
    void LinksRefused();

    // The status bar's field for a state of the watch; Zone is the time zone of "checked"
    // (tests give their own). StateText is the whole text, its tooltip, with the listing's
    // time to the second. StateForms are what the field shows, longest first, then shorter
    // forms that keep what changes (the count, the time, the wait) for a narrow bar; their
    // time is to the minute, so a watch at rest repaints the field once a minute, not at
    // every listing.
    static AnsiString StateText(const TWatchState& State, const QTimeZone& Zone);
    static TStringList StateForms(const TWatchState& State, const QTimeZone& Zone);
    void ShowState();

    // Whether a watch runs, as the watch says; Button1's caption follows it.
    bool Running() const;
    const std::shared_ptr<const TStringList>& Previous() const { return FWatch->Previous(); }
    TWatch* Watch() const { return FWatch; }
    // Where a consumer of the watch's events subscribes.
    TWatchHub& Hub() const { return *FHub; }

    // Keeps the splits and the watch's events in the history at Path from now on.
    void KeepHistory(const QString& Path);
    THistory* History() const { return FHistory.get(); }
    THistoryWindow* HistoryWindow() const { return FHistoryWindow; }
    void ShowHistory();
    TMapWindow* MapWindow() const { return FMapWindow; }
    void ShowMap();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    static TStringList StateForms(const TWatchState& State, const QTimeZone& Zone,
                                  const QString& TimeFormat);
    void Start();
    void Stop();
    // What Start hands the watch: the values of the store as they are now.
    static TWatchSettings StoredSettings();
    void Layout();
    void ShowLine(const TWatchLine& Line);
    void ShowStatus(const AnsiString& Text, bool Urgent);
    // The size and place of the last run, when there is one and it can be seen.
    void RestorePlace();
    void Answered();
    void MakeTray();
    void WatchForTray();
    QMenu* TrayMenu();
    void UpdateTray();
    // Asks whether to trust the certificate the watch stopped at; trusting keeps it and starts.
    void CertificateFailed(const AnsiString& Message);

    TWatch* FWatch;
    // Tells the list, the history and the alerts what the watch does; the window listens first.
    std::unique_ptr<TWatchHub> FHub;
    TWatchHub::TId FHistoryListener = 0;
    int FAnswerSplits = 0; // of the answer told so far
    // Counts a reconnect's wait down in the state field.
    QTimer* FStateTimer;
    std::unique_ptr<THistory> FHistory;
    // The file the History window reads: the one kept, or the default place.
    QString FHistoryPath;
    QPointer<THistoryWindow> FHistoryWindow;
    QPointer<TMapWindow> FMapWindow;
    // The map follows the watch while it is shown.
    void UpdateMap();
    std::unique_ptr<TNotifier> FNotifier;
    std::unique_ptr<TAlerts> FAlerts;
    QAction* FTrayStart = nullptr;
    QMenu* FTrayMenu = nullptr;
    QDBusConnection FTrayBus = TrayBus();
    QDBusServiceWatcher* FTrayWatcher = nullptr;
    QTimer* FTrayLook = nullptr;
    static constexpr int kTrayLookMs = 5000;
    std::optional<TTrayState> FTrayShown;
};

// The application's single main window.
extern TMain* Main;

} // namespace corvane
