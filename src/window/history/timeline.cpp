/*
 * Turns the model's splits into one row of bars per server and paints them, with the time labels
 * drawn by a second widget below. SetSpan stores the requested span and calls Rebuild, which
 * groups and sorts the bars, settles the drawn start FFrom and measures the names; painting only
 * reads that state. Bars, grid lines and axis labels take their x from XOf, so they share one
 * scale. The axis keeps no times of its own, which is why Changed repaints both widgets.
 */
#include "timeline.h"

#include "history_model.h"
#include "platform/report.h"
#include "platform/visible.h"

#include <QDateTime>
#include <QMap>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>

namespace corvane {

namespace {

constexpr int kMargin = 6;

// Tick steps in seconds, from ten seconds to a year.
constexpr qint64 kSteps[] = {10,        15,        30,         60,         300,        600,
                             1800,      3600,      3 * 3600,   6 * 3600,   12 * 3600,  86400,
                             2 * 86400, 7 * 86400, 14 * 86400, 30 * 86400, 91 * 86400, 365 * 86400};

} // namespace

THistoryTimeline::THistoryTimeline(const THistoryModel& Model, QWidget* Parent)
    : QWidget(Parent), FModel(Model) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void THistoryTimeline::SetSpan(qint64 From, qint64 To) {
    // The request is kept apart from FFrom, which Rebuild may move, so that a later Rebuild starts
    // again from what was asked.
    FSpanFrom = From;
    FTo = To;
    Rebuild();
}

void THistoryTimeline::Rebuild() {
    // By name, each server once, its bars in the order found.
    QMap<QString, std::vector<TBar>> byServer;
    // With From 0 and no rows this stays at FTo, and the span becomes the minute before it.
    qint64 first = FTo;
    FModel.ForEachShown([&](const TSplitRow& r) {
        // An end its watch did not see is not now: the bar ends where it was last seen
        // missing, drawn apart from the splits that last.
        const bool unknown = !r.OverAt && r.EndUnknown;
        const qint64 to = r.OverAt  ? *r.OverAt
                          : unknown ? r.LastMissingAt.value_or(r.FoundAt)
                                    : FTo;
        // Only splits wholly outside are dropped. One that crosses an edge keeps its real times,
        // and XOf pins it to the edge when it is drawn.
        if (to < FSpanFrom || r.FoundAt > FTo)
            return;
        first = std::min(first, r.FoundAt);
        byServer[r.Server].push_back(TBar{r.FoundAt, to, !r.OverAt && !unknown, unknown});
    });
    FFrom = FSpanFrom > 0 ? FSpanFrom : first;
    // The span is never shorter than a minute: 980 to 1000 becomes 940 to 1000.
    if (FTo - FFrom < 60)
        FFrom = FTo - 60;
    FRows.clear();
    FRows.reserve(std::size_t(byServer.size()));
    for (auto it = byServer.begin(); it != byServer.end(); ++it) {
        std::vector<TBar>& bars = it.value();
        // paintEvent joins neighbouring bars in a single pass and depends on this order.
        std::sort(bars.begin(), bars.end(),
                  [](const TBar& a, const TBar& b) { return a.From < b.From; });
        // Grouping used the raw name, so two servers whose visible forms are equal still get
        // separate rows.
        FRows.push_back(TRow{VisibleText(it.key()), std::move(bars)});
    }
    // Measured here, not at each paint: a history may hold thousands of servers.
    FWidest = 0;
    for (const TRow& r : FRows)
        FWidest = std::max(FWidest, fontMetrics().horizontalAdvance(r.Server));
    updateGeometry();
    // The scroll area resizes this widget to its viewport; the minimum height makes it scroll
    // instead of squeezing the rows.
    setMinimumHeight(sizeHint().height());
    Changed();
}

void THistoryTimeline::Changed() {
    update();
    if (FAxis)
        FAxis->update();
}

void THistoryTimeline::resizeEvent(QResizeEvent* Event) {
    QWidget::resizeEvent(Event);
    // The axis's ticks move with the bars' area.
    Changed();
}

void THistoryTimeline::SetEmptyText(const QString& Text) {
    if (Text == FEmptyText)
        return;
    FEmptyText = Text;
    update();
}

int THistoryTimeline::PlotRight() const {
    // Keeps the bars' area at least one pixel wide, however narrow the widget.
    return std::max(LabelWidth() + 1, width() - kMargin);
}

int THistoryTimeline::XOf(qint64 T) const {
    const int left = LabelWidth();
    const int plotW = PlotRight() - left;
    const double span = double(std::max<qint64>(1, FTo - FFrom));
    // With left 100, 600 pixels and a span of 3600 seconds, a time 900 seconds in lands at 250.
    // Times outside the span land on its ends.
    return left + int(double(std::clamp(T, FFrom, FTo) - FFrom) * plotW / span);
}

int THistoryTimeline::BarWidth(const TBar& Bar) const {
    return std::max(2, XOf(Bar.To) - XOf(Bar.From));
}

std::vector<THistoryTimeline::TTick> THistoryTimeline::Ticks() const {
    // The first step that gives at most 8 of them.
    qint64 step = kSteps[std::size(kSteps) - 1];
    // For an hour, 300 gives 12 and is passed over, 600 gives 6 and is taken. If no step fits, the
    // longest stays.
    for (const qint64 s : kSteps) {
        if ((FTo - FFrom) / s <= 8) {
            step = s;
            break;
        }
    }
    const qint64 offset = QDateTime::fromSecsSinceEpoch(FTo).offsetFromUtc();
    const QString format = step < 60      ? QStringLiteral("HH:mm:ss")
                           : step < 86400 ? QStringLiteral("HH:mm")
                                          : QStringLiteral("MM-dd");
    std::vector<TTick> ticks;
    // Rounding is done in local time, then undone. With offset 7200, a step of a day and FFrom
    // 100000, the first tick is 2 * 86400 - 7200 = 165600, a local midnight. The + 1 puts it
    // strictly after FFrom.
    for (qint64 t = ((FFrom + offset) / step + 1) * step - offset; t <= FTo; t += step)
        ticks.push_back({t, QDateTime::fromSecsSinceEpoch(t).toString(format)});
    return ticks;
}

void THistoryTimeline::wheelEvent(QWheelEvent* Event) {
    if (!(Event->modifiers() & Qt::ControlModifier) || !OnZoom) {
        QWidget::wheelEvent(Event); // the scroll area's, for the rows
        return;
    }
    Event->accept();
    // Fine wheels and touchpads send less than a notch of 120 at a time, so the rest is carried
    // over: three turns of 50 make one step and leave 30. Division and remainder both keep the
    // sign, so turning back works the same way.
    FWheel += Event->angleDelta().y();
    const int steps = FWheel / 120;
    FWheel %= 120;
    if (steps == 0)
        return;
    const int left = LabelWidth();
    const int plotW = std::max(1, PlotRight() - left);
    // A pointer over the names counts as the left end, 0.
    const double fraction = std::clamp((Event->position().x() - left) / plotW, 0.0, 1.0);
    Guarded([&] { OnZoom(steps, fraction); });
}

int THistoryTimeline::RowHeight() const {
    return fontMetrics().height() + 4;
}

int THistoryTimeline::LabelWidth() const {
    // A few pixels more than the widest: eliding must not cut a name that fits.
    return std::min(FWidest + 2 * kMargin + 4, width() / 3);
}

void THistoryTimeline::changeEvent(QEvent* Event) {
    QWidget::changeEvent(Event);
    // The names' widths and the rows' height follow the font.
    if (Event->type() == QEvent::FontChange)
        Guarded([this] {
            Rebuild();
            if (FAxis)
                FAxis->updateGeometry();
        });
}

QSize THistoryTimeline::sizeHint() const {
    // An empty timeline still takes one row's height, which gives the empty text its room.
    const int rows = std::max<int>(1, int(FRows.size()));
    return {480, rows * RowHeight() + kMargin};
}

QSize THistoryTimeline::minimumSizeHint() const {
    return {200, RowHeight() + kMargin};
}

void THistoryTimeline::paintEvent(QPaintEvent* Event) {
    QPainter p(this);
    const QPalette& pal = palette();
    p.fillRect(rect(), pal.base());
    const int rowH = RowHeight();
    const int labelW = LabelWidth();
    const int left = labelW;
    const int plotW = PlotRight() - left;
    const int bottom = height();

    p.setPen(pal.color(QPalette::Midlight));
    for (const TTick& t : Ticks()) {
        const int x = XOf(t.At);
        p.drawLine(x, 0, x, bottom);
    }

    if (FRows.empty()) {
        p.setPen(pal.color(QPalette::PlaceholderText));
        p.drawText(QRect(left, 0, plotW, bottom), Qt::AlignCenter, FEmptyText);
        return;
    }

    const QColor over(0x3b, 0x6e, 0xa8);
    const QColor lasts(0xc8, 0x3c, 0x2e);
    const QColor unknown(0x9a, 0x9a, 0x9a);
    const QColor colours[] = {over, lasts, unknown};
    // The number picks the colour and also the paint order: lasting bars cover ended ones, and
    // unknown ends cover both.
    const auto kindOf = [](const TBar& b) { return b.Lasts ? 1 : b.Unknown ? 2 : 0; };
    // Only rows touching the exposed area are painted: with rows of 20 pixels, y 45 to 104 means
    // rows 2 to 5.
    const int firstRow = std::max(0, Event->rect().top() / rowH);
    const int lastRow = std::min(int(FRows.size()) - 1, Event->rect().bottom() / rowH);
    for (int i = firstRow; i <= lastRow; ++i) {
        const TRow& row = FRows[std::size_t(i)];
        const int top = i * rowH;
        if (i % 2 == 1)
            p.fillRect(0, top, width(), rowH, pal.alternateBase());
        p.setPen(pal.color(QPalette::Text));
        p.drawText(QRect(kMargin, top, labelW - 2 * kMargin, rowH),
                   Qt::AlignVCenter | Qt::AlignLeft,
                   fontMetrics().elidedText(row.Server, Qt::ElideMiddle, labelW - 2 * kMargin));
        // Bars that meet in the same pixels are drawn as one, so a thousand splits of one
        // server cost no more than the width of the row.
        for (int kind = 0; kind < 3; ++kind) {
            // Below 0 means no run is open, so the first flush paints nothing.
            int runFrom = -1;
            int runTo = -1;
            const auto flush = [&] {
                if (runFrom >= 0)
                    p.fillRect(runFrom, top + 3, std::max(2, runTo - runFrom), rowH - 6,
                               colours[kind]);
            };
            for (const TBar& b : row.Bars) {
                if (kindOf(b) != kind || b.To < FFrom || b.From > FTo)
                    continue;
                const int x0 = XOf(b.From);
                const int x1 = std::max(x0 + 2, XOf(b.To));
                // With a run from 100 to 110, a bar at 111 extends it and one at 112 starts a new
                // run. The maximum below keeps a short bar inside the run from shrinking it.
                if (runFrom >= 0 && x0 <= runTo + 1) {
                    runTo = std::max(runTo, x1);
                    continue;
                }
                flush();
                runFrom = x0;
                runTo = x1;
            }
            // No later bar closes the last run, so it is painted here.
            flush();
        }
    }
}

THistoryAxis::THistoryAxis(THistoryTimeline& Timeline, QWidget* Parent)
    : QWidget(Parent), FTimeline(&Timeline) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAutoFillBackground(false);
    FTimeline->FAxis = this;
}

THistoryAxis::~THistoryAxis() {
    // The pointer is cleared only if it is still this axis, since another may have registered
    // after it.
    if (FTimeline && FTimeline->FAxis == this)
        FTimeline->FAxis = nullptr;
}

QSize THistoryAxis::sizeHint() const {
    // The line, two pixels, a label's whole height and two more.
    return {200, fontMetrics().height() + 6};
}

int THistoryAxis::Offset() const {
    const QWidget* top = window();
    // Both positions are taken in the shared window, so the two widgets need not be siblings.
    // Callers check FTimeline first.
    return FTimeline->mapTo(top, QPoint(0, 0)).x() - mapTo(top, QPoint(0, 0)).x();
}

std::vector<QRect> THistoryAxis::LabelRects() const {
    std::vector<QRect> rects;
    if (!FTimeline)
        return rects;
    const int offset = Offset();
    const int left = FTimeline->PlotLeft() + offset;
    const int right = FTimeline->PlotRight() + offset;
    const QFontMetrics fm = fontMetrics();
    for (const THistoryTimeline::TTick& t : FTimeline->Ticks()) {
        const int w = fm.horizontalAdvance(t.Label);
        // A label is centred on its tick, then pushed inside the bars' area: with right 700 and
        // width 40, a tick at 690 gives 660, not 670. The inner maximum keeps the bounds in order
        // when a label is wider than the area.
        const int x =
            std::clamp(FTimeline->XOf(t.At) + offset - w / 2, left, std::max(left, right - w));
        rects.emplace_back(x, 3, w, fm.height());
    }
    return rects;
}

void THistoryAxis::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QPalette& pal = palette();
    // Filled before the check, so an axis that outlives its timeline still paints a plain
    // background.
    p.fillRect(rect(), pal.base());
    if (!FTimeline)
        return;
    const int offset = Offset();
    p.setPen(pal.color(QPalette::Mid));
    p.drawLine(FTimeline->PlotLeft() + offset, 0, FTimeline->PlotRight() + offset, 0);
    p.setPen(pal.color(QPalette::Text));
    const std::vector<THistoryTimeline::TTick> ticks = FTimeline->Ticks();
    // LabelRects walks the same ticks in the same order, so one index serves both lists.
    const std::vector<QRect> rects = LabelRects();
    for (std::size_t i = 0; i < ticks.size() && i < rects.size(); ++i)
        p.drawText(rects[i], Qt::AlignLeft | Qt::AlignTop, ticks[i].Label);
}

} // namespace corvane
