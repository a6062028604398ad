/*
 * Both Push overloads append to one deque and call Drain, which works from its front: a ready line
 * is delivered as it is, a maker is called for one line at a time. Parts left over start the
 * zero-delay timer, whose timeout calls Drain again.
 */
#include "line_queue.h"

#include "platform/report.h"

#include <QTimer>
#include <iterator>

namespace corvane {

TLineQueue::TLineQueue(TLineEvent Deliver) : FDeliver(std::move(Deliver)), FTimer(new QTimer()) {
    FTimer->setSingleShot(true);
    FTimer->setInterval(0);
    QObject::connect(FTimer, &QTimer::timeout, FTimer, [this] { Guarded([this] { Drain(); }); });
}

TLineQueue::~TLineQueue() {
    delete FTimer;
}

void TLineQueue::Push(TWatchLine Line) {
    FParts.emplace_back(std::move(Line));
    Drain();
}

void TLineQueue::Push(TLineWork&& Work) {
    std::vector<TLineWork::TPart>& parts = Work.Parts();
    FParts.insert(FParts.end(), std::make_move_iterator(parts.begin()),
                  std::make_move_iterator(parts.end()));
    parts.clear();
    Drain();
}

void TLineQueue::Drain() {
    if (FDraining)
        return;
    FDraining = true;
    // However the slice ends (its time up, a listener that raised), what is left goes on
    // at the next turn of the loop.
    struct TDone {
        TLineQueue& Queue;
        ~TDone() {
            Queue.FDraining = false;
            if (!Queue.FParts.empty())
                Queue.FTimer->start();
        }
    } done{*this};
    const auto end = std::chrono::steady_clock::now() + kSlice;
    while (!FParts.empty()) {
        // Checked only between lines, so a maker or listener already running is not cut short.
        if (std::chrono::steady_clock::now() >= end)
            return;
        std::optional<TWatchLine> line;
        if (TLineMaker* maker = std::get_if<TLineMaker>(&FParts.front())) {
            // The maker stays at the front between calls, even across slices: one with three lines
            // is called four times before the next part's turn.
            line = (*maker)();
            if (!line) {
                FParts.pop_front();
                continue;
            }
        } else {
            line = std::move(std::get<TWatchLine>(FParts.front()));
            // Popped before delivery, so a listener that raises does not get the same line again.
            FParts.pop_front();
        }
        if (FDeliver)
            FDeliver(*line);
    }
}

} // namespace corvane
