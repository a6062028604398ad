#pragma once
// The watch with no window: what the window would show, written as lines of text or JSON.

#include "cmdline.h"
#include "core/uWatch.h"
#include "output_queue.h"
#include "platform/report.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <cstdint>
#include <utility>

namespace corvane {

// A JSON string of bytes taken as UTF-8, quotes included.
AnsiString JsonString(const AnsiString& Bytes);
// Two lowercase hex digits a byte.
AnsiString HexBytes(const AnsiString& Bytes);
// The kind of a list line, as the JSON form names it.
const char* KindName(TLineKind Kind);

// Writes each line on the loop's next turn, so that a pipe and the journal see it when it
// happens, and never waits for the reader: a reader that falls behind loses lines, and is
// told how many.
class THeadlessOutput {
public:
    THeadlessOutput(bool Json, bool Quiet, int Out = 1, int Err = 2);

    void Line(const TWatchLine& Line);   // standard output
    void Status(const AnsiString& Text); // standard error; an empty text clears, nothing to say
    void Error(const AnsiString& Text);  // standard error
    // A value on the command line that cannot be used: about the invocation, not the watch,
    // so the text form carries the program's name where the watch's lines carry a time.
    void Usage(const AnsiString& Text);
    // A line a split's hook wrote, on standard error: kind "hook", the split's server.
    void Hook(const AnsiString& Server, const AnsiString& Text);

    // One line of output, without its line feed.
    static AnsiString TextForm(const QString& Time, const AnsiString& Text);
    // Extra: further members, each ", \"name\": value", as JsonNumbers gives them.
    static AnsiString JsonForm(const QString& Time, const char* Kind, const AnsiString& Text,
                               const AnsiString* Server, const AnsiString& Extra = {});
    // The numbers of a line that tools read beside its text: duration_s, count.
    static AnsiString JsonNumbers(const TWatchLine& Line);
    // The line that stands for Dropped lines the reader did not take in time.
    static AnsiString DroppedText(unsigned long Dropped);

    // The local time as IsoTime writes it; the zone's offset is looked up again only when it
    // may have changed.
    const AnsiString& Now();
    TOutputQueue& Out() { return FOut; }

private:
    void Write(TOutputQueue& To, const char* Kind, const AnsiString& Text, const AnsiString* Server,
               const AnsiString& Extra = {});
    AnsiString Notice(unsigned long Dropped);

    bool FJson;
    bool FQuiet;
    std::int64_t FSecond = -1;     // of FTime
    std::int64_t FOffsetUntil = 0; // the second from which the offset is looked up again
    int FOffset = 0;
    AnsiString FTime;
    TOutputQueue FOut;
    TOutputQueue FErr;
};

class THookRunner;
class TWatchHub;

// What a hook gets in its environment of a split besides its server, time and network: the
// network's name as its server gives it, CORVANE_NETWORK_NAME, and when the split began, between
// CORVANE_LAST_SEEN_AT and CORVANE_FOUND_AT (ISO 8601, local time with its offset).
QList<std::pair<QString, QString>> HookEnvironment(const TWatchLine& E);

// The watch's lines and status texts to Out, and a run of Hooks (when given) for each split.
void BindOutput(TWatchHub& Hub, THeadlessOutput& Out, THookRunner* Hooks,
                const AnsiString& Network);

// What a certificate that fails the check is told by, a line each: the failure, each reason,
// a fingerprint given that does not match (Given: lower-case hex), the certificate's
// fingerprint, and how to trust it for a run.
TStringList CertificateLines(const TWatch::TCertificate& Cert, const AnsiString& Given);

// Runs the headless watch until SIGINT or SIGTERM: 0 then, 1 after a failed start, 2 for a
// value on the command line that cannot be used (a port that is no number or out of range, a
// hook that cannot be run). Makes its own QCoreApplication.
int RunHeadless(const TCommandLine& Line, int argc, char** argv);

} // namespace corvane
