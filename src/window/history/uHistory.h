#pragma once
// The History window: the splits kept, newest first, with a filter by server or network, a
// timeline of the chosen span above them, and Export... to CSV or JSON. It reads the history
// file through a connection of its own and follows what any watch writes to it.

#include <QWidget>
#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTableView;
class QTimer;

namespace corvane {

class THistoryModel;
class THistoryReader;
class THistoryTimeline;

class THistoryWindow : public QWidget {
public:
    explicit THistoryWindow(const QString& Path, QWidget* Parent = nullptr);
    ~THistoryWindow() override;

    enum TSpan { LastHour, LastDay, LastWeek, All };
    void SetSpan(TSpan Span);
    // Reads what was written since the last look.
    void Refresh();
    // Writes the rows shown: JSON when Path ends in .json, CSV otherwise. Raises on failure.
    void ExportTo(const QString& Path);
    void ExportClick();

    // Unix seconds of now; tests set their own.
    std::function<qint64()> Clock;

    THistoryModel* Model;
    THistoryTimeline* Timeline;
    QTableView* Table;
    QComboBox* SpanBox;
    QLineEdit* FilterEdit;
    QPushButton* ExportButton;
    QLabel* Summary;

private:
    void Load();
    void ShowSummary();
    void UpdateSpan();
    // Where the chosen span starts, Unix seconds; 0 for all.
    qint64 SpanFrom() const;

    std::unique_ptr<THistoryReader> FReader;
    QString FError;
    QScrollArea* FScroll;
    QTimer* FPoll;
    int FIdleLooks = 0;
};

} // namespace corvane
