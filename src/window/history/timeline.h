#pragma once
// The timeline above the table: one row per server, a bar for each of its splits over the span,
// and its time axis below the rows, a widget of its own that stays whole while the rows scroll.
// Painted with QPainter: a chart library's bar series has no bars from one time to another,
// and faking them takes one series per split, which a history of thousands cannot carry.

#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

namespace corvane {

class THistoryModel;
class THistoryAxis;

class THistoryTimeline : public QWidget {
public:
    explicit THistoryTimeline(const THistoryModel& Model, QWidget* Parent = nullptr);

    // The span shown: From to To, Unix seconds; From 0 is from the first split on.
    void SetSpan(qint64 From, qint64 To);
    // Reads the rows the model shows again.
    void Rebuild();
    qint64 From() const { return FFrom; }
    qint64 To() const { return FTo; }
    // What the timeline says when it has no bar to draw.
    void SetEmptyText(const QString& Text);
    // Ctrl and the wheel over the timeline: Steps in (positive) or out, about the time at
    // Fraction (0 the left end of the bars' area, 1 the right).
    std::function<void(int Steps, double Fraction)> OnZoom;

    struct TBar {
        qint64 From;
        qint64 To;
        bool Lasts;   // still split
        bool Unknown; // its watch stopped first: it ends where it was last seen missing
    };
    struct TRow {
        QString Server;         // visible form
        std::vector<TBar> Bars; // by From
    };
    const std::vector<TRow>& Rows() const { return FRows; }
    // The pixels Bar spans at the timeline's present width (2 at least, as it is drawn).
    int BarWidth(const TBar& Bar) const;

    // The times marked on the axis, on round local times, and their labels.
    struct TTick {
        qint64 At;
        QString Label;
    };
    std::vector<TTick> Ticks() const;
    // Where time T is drawn, in the timeline's own pixels; the bars' area's ends.
    int XOf(qint64 T) const;
    int PlotLeft() const { return LabelWidth(); }
    int PlotRight() const;

    // The rows: as tall as all of them, the axis apart.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* Event) override;
    void changeEvent(QEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;
    void wheelEvent(QWheelEvent* Event) override;

private:
    friend class THistoryAxis;
    int RowHeight() const;
    int LabelWidth() const;
    void Changed();

    const THistoryModel& FModel;
    qint64 FSpanFrom = 0;
    qint64 FFrom = 0;
    qint64 FTo = 0;
    std::vector<TRow> FRows;
    int FWidest = 0; // pixels of the widest server name, in the widget's font
    QString FEmptyText = QStringLiteral("No splits in this span");
    int FWheel = 0; // eighths of a degree not yet a step
    THistoryAxis* FAxis = nullptr;
};

// The axis of a timeline: its ticks' labels under the bars' area, at the same x as the
// timeline's grid lines wherever the two are placed in one window.
class THistoryAxis : public QWidget {
public:
    explicit THistoryAxis(THistoryTimeline& Timeline, QWidget* Parent = nullptr);
    ~THistoryAxis() override;
    THistoryAxis(const THistoryAxis&) = delete;
    THistoryAxis& operator=(const THistoryAxis&) = delete;
    // Where each label is drawn, in the axis's pixels.
    std::vector<QRect> LabelRects() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* Event) override;

private:
    // The timeline's x in the axis's pixels.
    int Offset() const;
    // Either may go first when their window is taken down.
    QPointer<THistoryTimeline> FTimeline;
};

} // namespace corvane
