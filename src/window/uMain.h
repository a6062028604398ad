#pragma once
// The main window: message list, status line, the Start/Stop button; a view of the watch.

#include "core/uWatch.h"
#include "platform/classes.h"
#include "platform/sysutils.h"

#include <QElapsedTimer>
#include <QListWidget>
#include <QStatusBar>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QPushButton;
class QTimer;
class QLabel;

namespace corvane {

class TIdentd;

// A status bar in simple mode: one text for the whole bar, plain, in its visible form.
class TStatusBar : public QStatusBar {
public:
    explicit TStatusBar(QWidget* parent);
    void SetSimpleText(const AnsiString& text);
    AnsiString SimpleText() const; // as shown

    // Called with every text set, as it was set; lets tests follow the order of the texts.
    std::function<void(const AnsiString&)> OnChange;

private:
    QLabel* FLabel;
};

// The message list: append a line (shown in its visible form), select the last one. It keeps the
// newest kMaxLines lines, so that no flood of lines grows it without end.
// The lines given are the truth and Count()/Line() answer from them at once; the view catches up
// at the next loop turn, at most every kFlushMs, in one insert, one removal and one selection, so
// that a flood of lines does not lay out all rows once per line.
class TListBox : public QListWidget {
public:
    static constexpr int kMaxLines = 10000;
    static constexpr int kFlushMs = 25;

    explicit TListBox(QWidget* parent);
    void Add(const AnsiString& line);
    void SelectLast();
    int Count() const;
    AnsiString Line(int index) const;
    // Brings the view up to the lines given.
    void Flush();
    // The view's own current row, read or set through the list, first catches up.
    int currentRow();
    void setCurrentRow(int row);

private:
    void Schedule();

    QStringList FPending;  // given, not yet in the view
    int FDropped = 0;      // rows at the view's front already gone from the list
    qint64 FAdded = 0;     // lines ever given: names a line across removals
    qint64 FSelected = -1; // the line that SelectLast chose, until the view shows it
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

    void FormCreate();
    void QuitClick();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Timer1Timer();
    void Identd1Request(const AnsiString& PortPair, const AnsiString& IP, const AnsiString& Reply);

    void LinksReceived(TStringList& Links);
    void LinksRefused();

    // Whether a watch runs: the caption of Button1 is anything but "&Start".
    bool Running() const;
    const std::optional<TStringList>& Previous() const { return FWatch->Previous(); }
    TWatch* Watch() const { return FWatch; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void Start();
    void Stop();
    void Layout();
    void ShowLine(const TWatchLine& Line);
    void ShowStatus(const AnsiString& Text, bool Urgent);
    // Asks whether to trust the certificate the watch stopped at; trusting keeps it and starts.
    void CertificateFailed(const AnsiString& Message);

    TWatch* FWatch;
};

// The application's single main window.
extern TMain* Main;

} // namespace corvane
