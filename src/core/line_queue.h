#pragma once
// Lines on their way to the listeners. However many one comparison finds, they are made and
// handed out a slice at a time, each slice at most kSlice long, and the loop gets its turn
// between slices; the order of the lines stays as it was pushed.

#include "watch_line.h"

#include <chrono>
#include <deque>
#include <vector>

class QTimer;

namespace corvane {

class TLineQueue {
public:
    explicit TLineQueue(TLineEvent Deliver);
    ~TLineQueue();
    TLineQueue(const TLineQueue&) = delete;
    TLineQueue& operator=(const TLineQueue&) = delete;

    static constexpr std::chrono::milliseconds kSlice{5};

    // The first slice goes out before these return; the rest on the next turns of the loop.
    void Push(TWatchLine Line);
    // Its makers are run here, in turn with what was pushed before and after.
    void Push(TLineWork&& Work);

private:
    void Drain();

    TLineEvent FDeliver;
    std::deque<TLineWork::TPart> FParts;
    QTimer* FTimer;
    bool FDraining = false; // a listener pushing from inside a delivery joins the queue
};

} // namespace corvane
