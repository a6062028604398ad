#pragma once
// The longest time the event loop went without firing a short timer: what a user sees as a
// frozen window, or an ident client as a late answer.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <functional>

class LoopGaps {
public:
    explicit LoopGaps(int intervalMs = 20) {
        FTimer.setTimerType(Qt::PreciseTimer);
        FTimer.setInterval(intervalMs);
        QObject::connect(&FTimer, &QTimer::timeout, &FTimer, [this] { Tick(); });
    }

    // Runs the loop from a tick on: act on its first turn, then until done() holds or
    // timeoutMs passed. False on the timeout.
    bool Run(const std::function<void()>& act, const std::function<bool()>& done,
             int timeoutMs = 60000) {
        FLongest = 0;
        FClock.start();
        FLast = 0;
        FTimer.start();
        QTimer::singleShot(0, &FTimer, act);
        const QDeadlineTimer deadline(timeoutMs);
        bool finished = false;
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
            if (done()) {
                finished = true;
                break;
            }
        }
        Tick(); // from the last tick to the end counts too
        FTimer.stop();
        return finished;
    }

    qint64 Longest() const { return FLongest; }
    // Counts from now on only: for a step measured apart.
    void Restart() {
        FLongest = 0;
        FLast = FClock.elapsed();
    }

private:
    void Tick() {
        const qint64 now = FClock.elapsed();
        FLongest = std::max(FLongest, now - FLast);
        FLast = now;
    }

    QTimer FTimer;
    QElapsedTimer FClock;
    qint64 FLast = 0;
    qint64 FLongest = 0;
};
