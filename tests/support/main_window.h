#pragma once
// Shared by the main-window tests: reading the message list, and a Start whose registration
// and first LINKS are checked on the scripted server.

#include "ident/uIdentd.h"
#include "net/socket.h"
#include "platform/registry.h"
#include "support/scripted_irc_server.h"
#include "window/dialogs/uSettings.h"
#include "window/forms/forms.h"
#include "window/uMain.h"

#include <QFile>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

namespace corvane::testing {

inline QStringList ListLines() {
    QStringList out;
    for (int i = 0; i < Main->ListBox1->Count(); ++i)
        out << ToQ(Main->ListBox1->Line(i));
    return out;
}

// The list's lines that start with Start.
inline QStringList LinesStarting(const QString& Start) {
    QStringList out;
    for (int i = 0; i < Main->ListBox1->Count(); ++i) {
        const QString line = ToQ(Main->ListBox1->Line(i));
        if (line.startsWith(Start))
            out << line;
    }
    return out;
}

// Whether the last compared listing names Name.
inline bool BaselineHas(const QString& Name) {
    if (!Main->Previous())
        return false;
    for (const auto& n : *Main->Previous())
        if (ToQ(n) == Name)
            return true;
    return false;
}

inline bool StartWatch(ScriptedIrcServer& irc) {
    QTest::mouseClick(Main->Button1, Qt::LeftButton);
    if (!irc.waitForClient())
        return false;
    const QByteArray host = QByteArray::fromStdString(LocalName());
    return irc.expectLine("USER Pelmor " + host + " " + host + " :Pelmor") &&
           irc.expectLine("NICK Pelmor") && irc.expectLine("LINKS");
}

// A store and a history of the test's own: the window keeps its place and its watches' splits
// there, never in the files of the user who runs the tests.
inline void UsePrivateStore() {
    static QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
}

// The settings pointed at irc, reported errors recorded in errors, and a fresh main window
// whose ident server takes an ephemeral port (tests run in parallel).
inline void OpenWindowOn(const ScriptedIrcServer& irc, QStringList& errors) {
    UsePrivateStore();
    Server = "127.0.0.1";
    Port = irc.port();
    UserName = RealName = NickName = "Pelmor";
    errors.clear();
    SetExceptionReporter([&errors](const AnsiString& m) { errors << ToQ(m); });
    Main = new TMain();
    Main->Identd1->SetPort(0);
    Main->show();
}

// The start of a main-window test program: the socket layer, and the title the texts are
// checked with.
inline void StartWindowTests() {
    SocketStartup();
    SetApplicationTitle("xCorvane 1.0a");
}

// For each test: a scripted server of its own and a fresh window on it. CloseFreshWindow
// ends both.
inline void OpenFreshWindow(std::unique_ptr<ScriptedIrcServer>& Irc, QStringList& Errors) {
    Irc = std::make_unique<ScriptedIrcServer>();
    OpenWindowOn(*Irc, Errors);
}

// Whether the test's store holds a value of that name.
inline bool StoreHas(const char* name) {
    TRegistry reg;
    return reg.OpenKey(SettingsKey, false) && reg.ValueExists(name);
}

inline void CloseWindow() {
    delete Main;
    Main = nullptr;
    SetExceptionReporter({});
}

inline void CloseFreshWindow(std::unique_ptr<ScriptedIrcServer>& Irc) {
    CloseWindow();
    Irc.reset();
}

} // namespace corvane::testing
