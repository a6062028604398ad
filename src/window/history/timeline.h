#pragma once
// The timeline above the table: one row per server, a bar for each of its splits over the span.
// Painted with QPainter: a chart library's bar series has no bars from one time to another,
// and faking them takes one series per split, which a history of thousands cannot carry.

#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

namespace corvane {

class THistoryModel;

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
        bool Lasts; // still split
    };
    struct TRow {
        QString Server;         // visible form
        std::vector<TBar> Bars; // by From
    };
    const std::vector<TRow>& Rows() const { return FRows; }
    // The pixels Bar spans at the timeline's present width (2 at least, as it is drawn).
    int BarWidth(const TBar& Bar) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* Event) override;
    void changeEvent(QEvent* Event) override;
    void wheelEvent(QWheelEvent* Event) override;

private:
    int RowHeight() const;
    int LabelWidth() const;

    const THistoryModel& FModel;
    qint64 FSpanFrom = 0;
    qint64 FFrom = 0;
    qint64 FTo = 0;
    std::vector<TRow> FRows;
    int FWidest = 0; // pixels of the widest server name, in the widget's font
    QString FEmptyText = QStringLiteral("No splits in this span");
    int FWheel = 0; // eighths of a degree not yet a step
};

} // namespace corvane
