#include "history_print.h"

#include "history/history.h"
#include "history/splits.h"

#include <QCoreApplication>
#include <cstdio>

namespace corvane {

namespace {

int CannotRead(const QString& Path, const QString& Error) {
    std::fprintf(stderr, "corvane: the history %s cannot be read: %s\n",
                 Path.toLocal8Bit().constData(), Error.toLocal8Bit().constData());
    return 1;
}

} // namespace

int PrintHistory(const TCommandLine& Line, int argc, char** argv) {
    // The SQL driver is a plugin, found through the application object.
    QCoreApplication app(argc, argv);
    const QString path = THistory::DefaultPath();
    THistoryReader reader(path);
    const TSplitsWriter::TForm form = Line.Json  ? TSplitsWriter::TForm::Json
                                      : Line.Csv ? TSplitsWriter::TForm::Csv
                                                 : TSplitsWriter::TForm::Table;
    // Only the table needs a look at every name first, for its widths.
    TTableShape shape;
    if (form == TSplitsWriter::TForm::Table) {
        const std::optional<TTableShape> found = reader.TableShape();
        if (!found)
            return CannotRead(path, reader.Error());
        shape = *found;
    }
    // Rows go out as they are read: a history of any length prints in the same memory.
    TSplitsWriter writer(
        form,
        [](std::string& Bytes) {
            std::fwrite(Bytes.data(), 1, Bytes.size(), stdout);
            Bytes.clear();
        },
        shape);
    if (!reader.EachNewestFirst([&writer](const TSplitRow& Row) {
            writer.Row(Row);
            return !std::ferror(stdout);
        })) {
        std::fflush(stdout);
        return CannotRead(path, reader.Error());
    }
    writer.End();
    std::fflush(stdout);
    return 0;
}

} // namespace corvane
