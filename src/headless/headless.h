#pragma once
// The watch with no window: what the window would show, written as lines of text or JSON.

#include "cmdline.h"
#include "core/uWatch.h"

#include <QDateTime>
#include <QString>
#include <cstdio>

namespace corvane {

// Local time in ISO 8601 with its offset: 2026-12-22T10:31:07+01:00.
QString IsoTime(const QDateTime& Time);
// A JSON string of bytes taken as UTF-8, quotes included.
AnsiString JsonString(const AnsiString& Bytes);
// The kind of a list line, as the JSON form names it.
const char* KindName(TLineKind Kind);

// Writes each line at once, so that a pipe and the journal see it when it happens.
class THeadlessOutput {
public:
    THeadlessOutput(bool Json, bool Quiet, std::FILE* Out = stdout, std::FILE* Err = stderr);

    void Line(const TWatchLine& Line);   // standard output
    void Status(const AnsiString& Text); // standard error; an empty text clears, nothing to say
    void Error(const AnsiString& Text);  // standard error
    // A line a split's hook wrote, on standard error: kind "hook", the split's server.
    void Hook(const AnsiString& Server, const AnsiString& Text);

    // One line of output, without its line feed.
    static AnsiString TextForm(const QString& Time, const AnsiString& Text);
    // Extra: further members, each ", \"name\": value", as JsonNumbers gives them.
    static AnsiString JsonForm(const QString& Time, const char* Kind, const AnsiString& Text,
                               const AnsiString* Server, const AnsiString& Extra = {});
    // The numbers of a line that tools read beside its text: duration_s, count.
    static AnsiString JsonNumbers(const TWatchLine& Line);

private:
    void Write(std::FILE* To, const char* Kind, const AnsiString& Text, const AnsiString* Server,
               const AnsiString& Extra = {});

    bool FJson;
    bool FQuiet;
    std::FILE* FOut;
    std::FILE* FErr;
};

// Runs the headless watch until SIGINT or SIGTERM: 0 then, 1 after a failed start, 2 for a
// value on the command line that cannot be used (a port that is no number or out of range, a
// hook that cannot be run). Makes its own QCoreApplication.
int RunHeadless(const TCommandLine& Line, int argc, char** argv);

} // namespace corvane
