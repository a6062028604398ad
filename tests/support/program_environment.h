#pragma once
// The environment of a run of the program under test: no display, and its store and history
// in the test's own folders, never in the home of whoever runs the tests.

#include <QProcessEnvironment>
#include <QString>

inline QProcessEnvironment ProgramEnvironment(const QString& Config, const QString& Data) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    env.insert("XDG_CONFIG_HOME", Config);
    env.insert("XDG_DATA_HOME", Data);
    return env;
}
