#pragma once
// The main window: message list, status line, the Start/Stop button; a view of the watch.

#include "core/split_shape.h"
#include "core/watch_hub.h"
#include "platform/classes.h"
#include "platform/sysutils.h"
#include "window/history/uHistory.h"
#include "window/map/map_window.h"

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

// The status bar: the progress text at the left, in its visible form, and a field at the
// right for what the watch is doing. The progress text is shown whole wherever the bar is
// wide enough for it; the field takes the room left.
class TStatusBar : public QStatusBar {
public:
    explicit TStatusBar(QWidget* parent);
    void SetSimpleText(const AnsiString& text);
    AnsiString SimpleText() const; // as shown

    // Called with every text set, as it was set; lets tests follow the order of the texts.
    std::function<void(const AnsiString&)> OnChange;

    // The field's text in forms, the whole one first, then shorter ones: it shows the first
    // that fits the room left, or else the last one cut with an ellipsis; the whole text is
    // its tooltip.
    void SetStateText(const TStringList& Forms);
    AnsiString StateText() const; // the whole text, as given

    const QLabel* StatusLabel() const { return FLabel; }
    const QLabel* StateField() const { return FState; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void Arrange();

    QLabel* FLabel;
    QLabel* FState;
    QStringList FForms;
};

class TLogModel;

// The message list: append a line (shown in its visible form), select the last one. Each line
// keeps the time it was added, shown as its tooltip and written before it wherever lines leave
// the list (copy, save). It keeps the newest kMaxLines lines and at most kMaxBytes of their
// text, so that no flood of lines grows it without end; a line longer than kMaxShown is shown
// cut, and kept whole.
// The lines given are the truth and Count()/Line() answer from them at once; the view catches up
// at the next loop turn, at most every kFlushMs, in one insert, one removal and one selection, so
// that a flood of lines does not lay out all rows once per line. While the view is at its bottom
// it follows new lines; scrolled up, it stays where it is.
class TListBox : public QListView {
public:
    static constexpr int kMaxLines = 10000;
    static constexpr qsizetype kMaxBytes = 16 * 1024 * 1024;
    static constexpr int kMaxShown = 512;
    static constexpr int kFlushMs = 25;

    explicit TListBox(QWidget* parent);
    ~TListBox() override;
    void Add(const AnsiString& line);
    void SelectLast();
    int Count() const;
    AnsiString Line(int index) const;
    // When the line was added, and the line as the view shows it.
    QDateTime Time(int index) const;
    QString Shown(int index) const;
    // The text the lines hold, in bytes.
    qsizetype Bytes() const;
    // Brings the view up to the lines given.
    void Flush();
    // The view's own current row, read or set through the list, first catches up.
    int currentRow();
    void setCurrentRow(int row);
    // Whether the view follows new lines: it is at its bottom.
    bool Following() const { return FFollow; }

    // Lines as they leave the list, in their order, each ended by a line feed:
    // "2026-12-22 10:31:07 Split found : leaf2.test.net". The selected ones, or all.
    QString SelectedText();
    QString AllText();
    void CopySelection();
    void SelectAllLines();
    // Writes every line to File, as Save log... does after its dialog. Raises Exception.
    void SaveTo(const QString& File);
    void SaveLog();
    void Clear();

    QAction* CopyAction;
    QAction* SelectAllAction;
    QAction* SaveAction;
    QAction* ClearAction;
    // The main window's History and Network map, offered in the context menu too.
    QAction* HistoryAction = nullptr;
    QAction* MapAction = nullptr;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void Schedule();
    QString Text(const std::vector<int>& Rows);

    TLogModel* FModel;
    qint64 FSelected = -1; // the line that SelectLast chose, until the view shows it
    bool FFollow = true;
    bool FScrolling = false; // the list moves the view itself
    QTimer* FTimer;
    QElapsedTimer FLastFlush;
};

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
    // (tests give their own). StateForms gives it whole first, then shorter forms that keep
    // what changes (the count, the time, the wait) for a narrow bar.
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
