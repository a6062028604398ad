// A comparison that finds 1,000 splits at once, through the real window, with the history off
// and on, in the same run: the time from the listing handed to the window to its list caught
// up. With the history on, every split must also be in the file afterwards.

#include "history/history.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "window/uMain.h"

#include <QApplication>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSplits = 1000;
constexpr int kStaying = 100;
constexpr int kRounds = 15;

// The names of one round: those that stay and those that split, new each round so that
// every split is a new row.
TStringList Names(int Round, bool WithSplits) {
    TStringList names;
    for (int i = 0; i < kStaying; ++i)
        names.push_back("hub" + std::to_string(i) + ".bench.example.net");
    if (WithSplits) {
        for (int i = 0; i < kSplits; ++i)
            names.push_back("leaf" + std::to_string(i) + ".r" + std::to_string(Round) +
                            ".bench.example.net");
    }
    return names;
}

// Median ms of the comparisons that find the splits of each round.
double Run(TMain& Window) {
    std::vector<double> ms;
    for (int round = 0; round < kRounds; ++round) {
        TStringList full = Names(round, true);
        Window.LinksReceived(full);
        Window.ListBox1->Flush();
        TStringList fewer = Names(round, false);
        const Clock::time_point start = Clock::now();
        Window.LinksReceived(fewer);
        Window.ListBox1->Flush();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        QCoreApplication::processEvents();
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    SocketStartup();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("corvane/history.sqlite3"));

    double off = 0, on = 0;
    qint64 kept = -1;
    {
        TMain plain;
        plain.Identd1->SetPort(0);
        TMain keeping;
        keeping.Identd1->SetPort(0);
        keeping.KeepHistory(path);
        keeping.History()->Started("bench.example.net");
        // Taken in turns, twice, so that neither has the warmer start.
        off = Run(plain);
        on = Run(keeping);
        off = std::min(off, Run(plain));
        on = std::min(on, Run(keeping));
        if (!keeping.History()->Flush(60000)) {
            std::fprintf(stderr, "history_write: the history did not finish writing\n");
            return 1;
        }
    }
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("count"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT count(*) FROM splits")) && q.next())
                kept = q.value(0).toLongLong();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("count"));
    const qint64 expected = qint64(kSplits) * kRounds * 2;
    std::printf("history write: a comparison finding %d splits at once, through the window, "
                "median of %d\n",
                kSplits, kRounds);
    std::printf("  history off (reference): %8.2f ms\n", off);
    std::printf("  history on:              %8.2f ms\n", on);
    std::printf("  ratio on / off: %.2f\n", on / off);
    std::printf("  splits kept: %lld of %lld\n", static_cast<long long>(kept),
                static_cast<long long>(expected));
    return kept == expected ? 0 : 1;
}
