/*
 * Wraps the set-up, error text and tear-down of named SQLite connections in Qt's registry.
 */
#include "sql_connection.h"

#include <QSqlError>

namespace corvane {

QString SqlErrorText(const QSqlError& E) {
    const QString db = E.databaseText();
    return db.isEmpty() ? E.text() : db;
}

QSqlDatabase OpenSqlite(const QString& Name, const QString& Path) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), Name);
    db.setDatabaseName(Path);
    // Set before open(), as the options take effect only then.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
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
