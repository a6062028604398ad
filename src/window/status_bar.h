#pragma once
// The status bar of the main window.

#include "platform/classes.h"
#include "platform/sysutils.h"

#include <QStatusBar>
#include <QStringList>

class QLabel;

namespace corvane {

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

    // The field's text in forms, the longest first, then shorter ones: it shows the first
    // that fits the room left, or else the last one cut with an ellipsis. Whole is its
    // tooltip (the first form where none is given): it may say more than any form shown.
    void SetStateText(const TStringList& Forms, const AnsiString& Whole = {});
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
    QString FWhole;
};

} // namespace corvane
