// The History window opened over a history of 1,000,000 splits, beside one over an empty
// history, in the same run: the longest time the event loop went without firing a 1 ms timer
// from the window made until it has read the whole file and painted, and what the process's
// memory grew by meanwhile.

#include "fill.h"
#include "support/loop_gaps.h"
#include "window/history/history_model.h"
#include "window/history/uHistory.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTableView>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <memory>

using namespace corvane;

namespace {

constexpr int kSplits = 1000000;

// Resident memory of the process, KiB.
long ResidentKiB() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

struct Open {
    qint64 gapMs = 0;
    double totalMs = 0;
    long grownKiB = 0;
    int rows = 0;
};

// The window made and shown on a turn of the loop, its table scrolled to the end once the
// look through the file is done (the last page read as a user dragging there would), painted.
Open Measure(const QString& Path) {
    Open o;
    const long before = ResidentKiB();
    std::unique_ptr<THistoryWindow> w;
    bool painted = false;
    LoopGaps gaps(1);
    QElapsedTimer clock;
    clock.start();
    gaps.Run(
        [&] {
            w = std::make_unique<THistoryWindow>(Path);
            w->show();
        },
        [&] {
            if (!w || w->Model->Loading())
                return false;
            if (!painted) {
                w->Table->scrollToBottom();
                w->repaint();
                painted = true;
                return false;
            }
            return true;
        },
        300000);
    o.totalMs = double(clock.elapsed());
    o.gapMs = gaps.Longest();
    o.grownKiB = ResidentKiB() - before;
    o.rows = w ? w->Model->rowCount() : 0;
    return o;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString full = dir.filePath(QStringLiteral("full/history.sqlite3"));
    const QString empty = dir.filePath(QStringLiteral("empty/history.sqlite3"));
    if (!FillBenchHistory(full, kSplits) || !FillBenchHistory(empty, 0)) {
        std::fprintf(stderr, "history_window: the history could not be written\n");
        return 1;
    }
    // A first window over the empty history warms fonts and styles up for both.
    Measure(empty);
    const Open reference = Measure(empty);
    const Open o = Measure(full);
    std::printf("history window: made, read through and painted; longest loop gap (1 ms timer)\n");
    std::printf("  over an empty history (reference): gap %4lld ms, memory +%6ld KiB\n",
                static_cast<long long>(reference.gapMs), reference.grownKiB);
    std::printf("  over %d splits:                gap %4lld ms, memory +%6ld KiB, read in "
                "%.0f ms\n",
                o.rows, static_cast<long long>(o.gapMs), o.grownKiB, o.totalMs);
    std::printf("  gap ratio: %.2f\n",
                double(o.gapMs) / double(std::max<qint64>(reference.gapMs, 1)));
    return o.rows == kSplits && reference.rows == 0 ? 0 : 1;
}
