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
    FLines.push_back(std::move(Line));
    Drain();
}

void TLineQueue::Push(std::vector<TWatchLine>&& Lines) {
    FLines.insert(FLines.end(), std::make_move_iterator(Lines.begin()),
                  std::make_move_iterator(Lines.end()));
    Lines.clear();
    Drain();
}

void TLineQueue::Drain() {
    if (FDraining)
        return;
    FDraining = true;
    struct TDone {
        bool& Flag;
        ~TDone() { Flag = false; }
    } done{FDraining};
    const auto end = std::chrono::steady_clock::now() + kSlice;
    while (!FLines.empty()) {
        if (std::chrono::steady_clock::now() >= end) {
            FTimer->start();
            return;
        }
        const TWatchLine line = std::move(FLines.front());
        FLines.pop_front();
        if (FDeliver)
            FDeliver(line);
    }
}

} // namespace corvane
