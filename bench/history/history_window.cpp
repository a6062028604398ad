// The History window opened over a history of 100,000 splits, beside one over an empty
// history, in the same run: from the window made to its first paint done.

#include "history/history.h"
#include "window/history/history_model.h"
#include "window/history/uHistory.h"

#include <QApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSplits = 100000;
constexpr int kRounds = 7;

// 100,000 splits over the last 60 days, of 300 servers on 3 networks; the last 50 still split.
bool Fill(const QString& Path) {
    THistory history(Path);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    qint64 at = now - 60 * 86400;
    history.Clock = [&at] { return at; };
    for (int n = 0; n < 3; ++n) {
        history.Started("irc" + std::to_string(n) + ".bench.example.net");
        for (int i = n; i < kSplits; i += 3) {
            at = now - 60 * 86400 + qint64(i) * 60 * 86400 / kSplits;
            const AnsiString server = "leaf" + std::to_string(i % 300) + ".bench.example.net";
            history.Line(TWatchLine::SplitFound(server));
            if (i < kSplits - 50) {
                at += 30 + i % 600;
                history.Line(TWatchLine::SplitOver(server, std::chrono::seconds(0)));
            }
        }
    }
    return history.Flush(120000);
}

double OpenMs(const QString& Path, int& Rows) {
    std::vector<double> ms;
    for (int i = 0; i < kRounds; ++i) {
        const Clock::time_point start = Clock::now();
        THistoryWindow w(Path);
        w.show();
        w.repaint();
        QCoreApplication::processEvents();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        Rows = w.Model->rowCount();
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString full = dir.filePath(QStringLiteral("full/history.sqlite3"));
    const QString empty = dir.filePath(QStringLiteral("empty/history.sqlite3"));
    if (!Fill(full)) {
        std::fprintf(stderr, "history_window: the history could not be written\n");
        return 1;
    }
    {
        THistory none(empty);
        none.Flush();
    }
    int fullRows = 0, emptyRows = 0;
    const double reference = OpenMs(empty, emptyRows);
    const double ms = OpenMs(full, fullRows);
    std::printf("history window: opened and painted, median of %d\n", kRounds);
    std::printf("  over an empty history (reference): %8.2f ms\n", reference);
    std::printf("  over %d splits:                %8.2f ms\n", fullRows, ms);
    std::printf("  ratio: %.2f\n", ms / std::max(reference, 0.001));
    return fullRows == kSplits && emptyRows == 0 ? 0 : 1;
}
