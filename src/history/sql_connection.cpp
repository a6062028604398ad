#include "sql_connection.h"

#include <QSqlError>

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
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), Name);
    db.setDatabaseName(Path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BusyMs));
    db.open();
    return db;
}

void DropConnection(const QString& Name) {
    {
        QSqlDatabase db = QSqlDatabase::database(Name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(Name);
}

} // namespace corvane
