#pragma once
// The message list of the main window.

#include "platform/sysutils.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QListView>
#include <vector>

class QAction;
class QTimer;

namespace corvane {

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
    // The main window's views (History, Network map), offered in the context menu too.
    QList<QAction*> ViewActions;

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

} // namespace corvane
