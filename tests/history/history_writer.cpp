// Writes splits into the history given as fast as it can until it is killed: split i of
// server s<i> found at i, and every other one over at i + 1, in batches of 50 lines.

#include "history/history.h"

#include <QCoreApplication>
#include <cstdio>

using namespace corvane;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: history_writer FILE\n");
        return 2;
    }
    THistory history(QString::fromLocal8Bit(argv[1]));
    qint64 now = 0;
    history.Clock = [&now] { return now; };
    history.Started("irc.test");
    for (qint64 i = 0;; ++i) {
        const AnsiString server = "s" + std::to_string(i);
        now = i;
        history.Line(TWatchLine::SplitFound(server));
        if (i % 2 == 1) {
            now = i + 1;
            history.Line(TWatchLine::SplitOver(server, std::chrono::seconds(0)));
        }
        if (i % 50 == 49)
            history.Flush();
    }
}
