#pragma once
// The longest time the event loop went without firing a short timer: what a user sees as a
// frozen window, or an ident client as a late answer.
//
// A gap counts the time the loop's thread ran or waited on something of its own, not the time
// it stood ready while the machine ran other processes: that is the machine's load, not a hold
// of the program's. The clock's own gap is kept beside it.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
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
        FClock.start();
        Restart();
        FTimer.start();
        QTimer::singleShot(0, &FTimer, act);
        const QDeadlineTimer deadline(timeoutMs);
        bool finished = false;
        while (!deadline.hasExpired()) {
            // Sleeps until an event as the program's own loop does (the ticks wake it): a
            // spinning probe would be the busiest process on a loaded machine, and preempted
            // for it.
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            if (done()) {
                finished = true;
                break;
            }
        }
        Tick(); // from the last tick to the end counts too
        FTimer.stop();
        return finished;
    }

    // In milliseconds: the longest hold, and the longest gap by the clock, load included.
    qint64 Longest() const { return FLongestNs / 1000000; }
    qint64 LongestByClock() const { return FLongestClockNs / 1000000; }
    // Counts from now on only: for a step measured apart.
    void Restart() {
        FLongestNs = 0;
        FLongestClockNs = 0;
        FLast = FClock.nsecsElapsed();
        FLastReady = ReadyNs();
    }

private:
    void Tick() {
        const qint64 now = FClock.nsecsElapsed();
        const qint64 ready = ReadyNs();
        FLongestClockNs = std::max(FLongestClockNs, now - FLast);
        FLongestNs = std::max(FLongestNs, now - FLast - std::max<qint64>(0, ready - FLastReady));
        FLast = now;
        FLastReady = ready;
    }

    // How long this thread has stood ready to run without a processor, in ns (the kernel's
    // schedstat); 0 where the kernel does not say, so that the gap is the clock's.
    static qint64 ReadyNs() {
        std::FILE* f = std::fopen("/proc/thread-self/schedstat", "re");
        if (f == nullptr)
            return 0;
        unsigned long long ran = 0, waited = 0;
        const bool read = std::fscanf(f, "%llu %llu", &ran, &waited) == 2;
        std::fclose(f);
        return read ? qint64(waited) : 0;
    }

    QTimer FTimer;
    QElapsedTimer FClock;
    qint64 FLast = 0;
    qint64 FLastReady = 0;
    qint64 FLongestNs = 0;
    qint64 FLongestClockNs = 0;
};
