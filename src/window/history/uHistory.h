#pragma once
// The History window: the splits kept, newest first, with a filter by server or network, a
// timeline of the chosen span above them, and Export... to CSV or JSON. It reads the history
// file through a connection of its own and follows what any watch writes to it.

#include <QWidget>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSplitter;
class QTableView;
class QTimer;

namespace corvane {

struct TSplitRow;
class THistoryModel;
class THistoryReader;
class THistoryTimeline;
class THistoryAxis;

class THistoryWindow : public QWidget {
public:
    // Clock: Unix seconds of now (tests give their own, before the first look at the file).
    explicit THistoryWindow(const QString& Path, QWidget* Parent = nullptr,
                            std::function<qint64()> Clock = {});
    ~THistoryWindow() override;

    // Newest: the span that shows the newest splits at a width that can be read.
    enum TSpan { LastHour, LastDay, LastWeek, All, Newest };
    void SetSpan(TSpan Span);
    // The span Newest shows for Rows (any order) at Now: from a little before the newest
    // split back over those older ones that still leave it a readable share of the width.
    static std::pair<qint64, qint64> FitSpan(const std::vector<TSplitRow>& Rows, qint64 Now);
    // Zooms the timeline in (Steps above 0) or out about the time at Fraction of it; 0 steps
    // shows the whole span again.
    void Zoom(int Steps, double Fraction = 0.5);
    // Reads what was written since the last look.
    void Refresh();
    // Writes the rows shown: JSON when Path ends in .json, CSV otherwise. Raises on failure.
    void ExportTo(const QString& Path);
    void ExportClick();

    // Unix seconds of now; tests set their own.
    std::function<qint64()> Clock;

    THistoryModel* Model;
    THistoryTimeline* Timeline;
    THistoryAxis* Axis;
    QTableView* Table;
    QComboBox* SpanBox;
    QLineEdit* FilterEdit;
    QPushButton* ExportButton;
    QPushButton* ZoomInButton;
    QPushButton* ZoomOutButton;
    QLabel* Summary;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void Load();
    // The timeline's share of the room: as tall as its rows and axis, up to half of it.
    void FitTimeline();
    void ShowSummary();
    void UpdateSpan();
    // Where the chosen span starts, Unix seconds; 0 for all.
    qint64 SpanFrom() const;
    // The chosen span, before the zoom.
    std::pair<qint64, qint64> BaseSpan() const;
    // No split kept at all (not merely none that the filter lets through).
    bool Empty() const;

    std::unique_ptr<THistoryReader> FReader;
    QString FError;
    QScrollArea* FScroll;
    QFrame* FTimelinePane;
    QSplitter* FSplit;
    bool FSplitMoved = false; // the user placed the handle
    QTimer* FPoll;
    int FIdleLooks = 0;
    // The zoom: the span shown is the chosen one's width over FZoom, with the time FAnchor at
    // FAnchorAt of it.
    double FZoom = 1;
    qint64 FAnchor = 0;
    double FAnchorAt = 0.5;
};

} // namespace corvane
