#pragma once
// The history's Qt SQL connections: how one is opened, how it goes, and the text of an error.

#include <QSqlDatabase>
#include <QString>

class QSqlError;

namespace corvane {

// SQLite's own text when there is one, else Qt's.
QString SqlErrorText(const QSqlError& E);
// What an error says of the file: held by another connection (waiting mends it), damaged as
// SQLite itself judges (damaged, or not a database at all), or some other trouble.
enum class TSqlTrouble { Busy, Damaged, Other };
TSqlTrouble SqlTroubleOf(const QSqlError& E);
// Adds the connection Name for the SQLite file at Path and opens it; isOpen() tells. A busy
// file is waited for up to BusyMs, as another watch or the History window may hold it.
QSqlDatabase OpenSqlite(const QString& Name, const QString& Path, int BusyMs = 5000);
// Closes the connection Name and removes it. Qt wants every handle to it gone before the name
// is removed, so the caller holds none.
void DropConnection(const QString& Name);

} // namespace corvane
