#pragma once
// A settings store of a test's own: a fresh XDG_CONFIG_HOME for each case, the store file in
// it, and what the store's and the settings' tests read it with.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>
#include <string>

namespace QTest {
template <> inline char* toString(const std::string& s) {
    return qstrdup(s.c_str());
}
} // namespace QTest

namespace corvane::testing {

// The key below which the program keeps its settings.
inline const char* const KeyPath = "\\Software\\Corvane\\";

// XDG_CONFIG_HOME points here while it lives (and after: the next case makes its own).
class TTempStore : public QTemporaryDir {
public:
    TTempStore() { qputenv("XDG_CONFIG_HOME", QFile::encodeName(path())); }
    // The store file the registry writes below it.
    QString File() const { return path() + QStringLiteral("/corvane/registry.reg"); }
};

// The bytes of a file, "<missing>" when it cannot be read.
inline QByteArray FileBytes(const QString& Path) {
    QFile f(Path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace corvane::testing
