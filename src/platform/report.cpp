/*
 * Sends texts for the user to the first outlet that is set: the reporter, else the display, else
 * standard error. Title and both outlets sit in function-local statics, built at first use, so
 * code running during static initialisation can already use them. A caught exception passes from
 * HandleCurrentException through ShowException to Show, while a start-up error builds its own text
 * and goes to Show directly. The conversions between byte strings and Qt strings stand apart from
 * this path.
 */
#include "report.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>

namespace corvane {

namespace {
AnsiString& Title() {
    static AnsiString title;
    return title;
}
TExceptionReporter& Reporter() {
    static TExceptionReporter reporter;
    return reporter;
}
TMessageDisplay& Display() {
    static TMessageDisplay display;
    return display;
}

void Show(const AnsiString& title, const AnsiString& text) {
    // The reporter wins even when a display is set, and it receives the text without the title.
    if (Reporter()) {
        Reporter()(text);
    } else if (Display()) {
        Display()(title, text);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
}
} // namespace

const AnsiString& ApplicationTitle() {
    return Title();
}
void SetApplicationTitle(const AnsiString& title) {
    Title() = title;
}

QString ToQ(const AnsiString& s) {
    // The explicit size lets a NUL inside the text survive.
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

AnsiString FromQ(const QString& s) {
    const QByteArray bytes = s.toUtf8();
    return AnsiString(bytes.constData(), std::size_t(bytes.size()));
}

QString IsoTime(const QDateTime& Time) {
    const int offset = Time.offsetFromUtc();
    // The sign is dropped before the division and printed once: -12600 seconds give 210 minutes,
    // hence "-03:30".
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    return Time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           QString::asprintf("%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

void SetExceptionReporter(TExceptionReporter reporter) {
    Reporter() = std::move(reporter);
}

void SetMessageDisplay(TMessageDisplay display) {
    Display() = std::move(display);
}

void ShowException(const Exception& e) {
    Show(ApplicationTitle(), e.Message() + ".");
}

void HandleCurrentException() noexcept {
    try {
        try {
            // This needs an exception in flight; with none, a bare throw ends the program.
            throw;
        } catch (const Exception& e) {
            ShowException(e);
        } catch (const std::exception& e) {
            ShowException(Exception(e.what()));
        } catch (...) {
            ShowException(Exception("Unknown exception"));
        }
    } catch (...) {
        // The report itself failed (out of memory): nothing is left to tell the user with.
        std::fputs("corvane: an error could not be reported\n", stderr);
    }
}

AnsiString StartupErrorText(const Exception& e, const AnsiString& module, const void* address) {
    char head[512];
    // The head is cut at 511 characters, but the message is joined outside the buffer and stays
    // whole.
    std::snprintf(head, sizeof head, "Exception %s in module %s at %p.", e.ClassName(),
                  module.c_str(), address);
    AnsiString text = AnsiString(head) + "\n" + e.Message();
    if (text.empty() || text.back() != '.')
        text += '.';
    return text;
}

int ReportStartupError(const Exception& e) {
    const AnsiString module = FromQ(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    // A code address of the program, as the report names one.
    const void* address = reinterpret_cast<const void*>(&ReportStartupError);
    Show("Application Error", StartupErrorText(e, module, address));
    return 1;
}

} // namespace corvane
