#pragma once
// The timeline above the table: one row per server, a bar for each of its splits over the span.
// Painted with QPainter: a chart library's bar series has no bars from one time to another,
// and faking them takes one series per split, which a history of thousands cannot carry.

#include <QString>
#include <QWidget>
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

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* Event) override;
    void changeEvent(QEvent* Event) override;

private:
    int RowHeight() const;
    int LabelWidth() const;

    const THistoryModel& FModel;
    qint64 FSpanFrom = 0;
    qint64 FFrom = 0;
    qint64 FTo = 0;
    std::vector<TRow> FRows;
    int FWidest = 0; // pixels of the widest server name, in the widget's font
};

} // namespace corvane
