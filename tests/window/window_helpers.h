#pragma once
// Shared by the main-window tests: reading the message list, and a Start whose registration
// and first LINKS are checked on the scripted server.

#include "ident/uIdentd.h"
#include "net/socket.h"
#include "support/scripted_irc_server.h"
#include "window/dialogs/uSettings.h"
#include "window/forms/forms.h"
#include "window/uMain.h"

#include <QPushButton>
#include <QStringList>
#include <QtTest>

namespace corvane::testing {

inline QStringList ListLines() {
    QStringList out;
    for (int i = 0; i < Main->ListBox1->Count(); ++i)
        out << ToQ(Main->ListBox1->Line(i));
    return out;
}

inline bool StartWatch(ScriptedIrcServer& irc) {
    QTest::mouseClick(Main->Button1, Qt::LeftButton);
    if (!irc.waitForClient())
        return false;
    const QByteArray host = QByteArray::fromStdString(LocalName());
    return irc.expectLine("USER Pelmor " + host + " " + host + " :Pelmor") &&
           irc.expectLine("NICK Pelmor") && irc.expectLine("LINKS");
}

// The settings pointed at irc, reported errors recorded in errors, and a fresh main window
// whose ident server takes an ephemeral port (tests run in parallel).
inline void OpenWindowOn(const ScriptedIrcServer& irc, QStringList& errors) {
    Server = "127.0.0.1";
    Port = irc.port();
    UserName = RealName = NickName = "Pelmor";
    errors.clear();
    SetExceptionReporter([&errors](const AnsiString& m) { errors << ToQ(m); });
    Main = new TMain();
    Main->Identd1->SetPort(0);
    Main->show();
}

inline void CloseWindow() {
    delete Main;
    Main = nullptr;
    SetExceptionReporter({});
}

} // namespace corvane::testing
