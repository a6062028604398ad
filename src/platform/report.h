#pragma once
// Application-object stand-ins: the title, the report of exceptions that leave an event
// handler, the start-up report, and the conversion of the system's byte strings for Qt.
// QtCore only: where the report is shown (a box, standard error) is set by the front end.

#include "sysutils.h"

#include <QDateTime>
#include <QString>
#include <functional>

namespace corvane {

// The application title: message boxes carry it as their caption.
const AnsiString& ApplicationTitle();
void SetApplicationTitle(const AnsiString& title);

// Byte strings meet Qt as UTF-8, the stand-in for the ANSI code page.
QString ToQ(const AnsiString& s);
AnsiString FromQ(const QString& s);
// Local time in ISO 8601 with its offset: 2026-12-22T10:31:07+01:00.
QString IsoTime(const QDateTime& Time);

// The one report of an exception that left an event handler: a box with the message and ".",
// the application title, a stop icon and an OK button.
void ShowException(const Exception& e);
// Turns whatever is being handled into the report; for use inside a catch block.
void HandleCurrentException() noexcept;

// Tests replace the box by a recorder; an empty function restores the box.
using TExceptionReporter = std::function<void(const AnsiString& message)>;
void SetExceptionReporter(TExceptionReporter reporter);

// Shows a report: the window's message box, or a line on standard error without a window.
// Until one is set, reports go to standard error.
using TMessageDisplay = std::function<void(const AnsiString& title, const AnsiString& text)>;
void SetMessageDisplay(TMessageDisplay display);

// Every entry point from Qt runs its body through this guard: exceptions never cross the loop.
template <class F> void Guarded(F&& body) noexcept {
    try {
        body();
    } catch (...) {
        HandleCurrentException();
    }
}

// The text of the start-up report: "Exception %s in module %s at %p." a line break, the
// message, and "." unless the message already ends with one.
AnsiString StartupErrorText(const Exception& e, const AnsiString& module, const void* address);
// Shows that text in a box titled "Application Error" and gives the exit code, 1.
int ReportStartupError(const Exception& e);

} // namespace corvane
