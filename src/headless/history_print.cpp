#include "history_print.h"

#include "history/history.h"
#include "history/splits.h"

#include <QCoreApplication>
#include <cstdio>

namespace corvane {

int PrintHistory(const TCommandLine& Line, int argc, char** argv) {
    // The SQL driver is a plugin, found through the application object.
    QCoreApplication app(argc, argv);
    const QString path = THistory::DefaultPath();
    std::vector<TSplitRow> rows;
    {
        THistoryReader reader(path);
        rows = reader.SplitsAfter(0);
        if (!reader.Error().isEmpty()) {
            std::fprintf(stderr, "corvane: the history %s cannot be read: %s\n",
                         path.toLocal8Bit().constData(), reader.Error().toLocal8Bit().constData());
            return 1;
        }
    }
    SortNewestFirst(rows);
    // A header alone reads as a fault; CSV keeps its header, which a reader of the file needs.
    const QByteArray out = rows.empty() && !Line.Csv
                               ? QByteArray(Line.Json ? "[]\n" : "No splits recorded yet\n")
                           : Line.Json ? SplitsJson(rows)
                           : Line.Csv  ? SplitsCsv(rows)
                                       : SplitsTable(rows).toLocal8Bit();
    std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
    std::fflush(stdout);
    return 0;
}

} // namespace corvane
