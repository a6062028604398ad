#include "sql_connection.h"

#include <QSqlError>
#include <mutex>

namespace corvane {

QString SqlErrorText(const QSqlError& E) {
    const QString db = E.databaseText();
    return db.isEmpty() ? E.text() : db;
}

TSqlTrouble SqlTroubleOf(const QSqlError& E) {
    // The driver gives SQLite's extended result code; its low byte is the primary one.
    bool ok = false;
    const int code = E.nativeErrorCode().toInt(&ok) & 0xff;
    if (!ok)
        return TSqlTrouble::Other;
    switch (code) {
    case 5: // SQLITE_BUSY
    case 6: // SQLITE_LOCKED
        return TSqlTrouble::Busy;
    case 11: // SQLITE_CORRUPT
    case 26: // SQLITE_NOTADB
        return TSqlTrouble::Damaged;
    default:
        return TSqlTrouble::Other;
    }
}

QSqlDatabase OpenSqlite(const QString& Name, const QString& Path, int BusyMs) {
    // Qt 6.4 registers its driver table's clean-up at the first connection made in the process
    // behind an unguarded flag: two threads making their first at once register it twice, and
    // at exit the second one registers itself again for ever. One at a time, it is once.
    static std::mutex adding;
    std::unique_lock lock(adding);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), Name);
    lock.unlock();
    db.setDatabaseName(Path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BusyMs));
    db.open();
    return db;
}

void DropConnection(const QString& Name) {
    {
        // The block ends this handle before the name is removed.
        QSqlDatabase db = QSqlDatabase::database(Name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(Name);
}

} // namespace corvane
