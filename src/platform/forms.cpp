#include "forms.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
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

void ShowMessageText(const AnsiString& text) {
    if (Reporter()) {
        Reporter()(text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, ToQ(ApplicationTitle()), ToQ(text), QMessageBox::Ok);
    box.exec();
}
} // namespace

const AnsiString& ApplicationTitle() {
    return Title();
}
void SetApplicationTitle(const AnsiString& title) {
    Title() = title;
}

QString ToQ(const AnsiString& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

AnsiString FromQ(const QString& s) {
    const QByteArray bytes = s.toUtf8();
    return AnsiString(bytes.constData(), std::size_t(bytes.size()));
}

void SetExceptionReporter(TExceptionReporter reporter) {
    Reporter() = std::move(reporter);
}

void ShowException(const Exception& e) {
    ShowMessageText(e.Message() + ".");
}

void HandleCurrentException() noexcept {
    try {
        try {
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
    const AnsiString text = StartupErrorText(e, module, address);
    if (Reporter()) {
        Reporter()(text);
    } else {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Application Error"), ToQ(text),
                        QMessageBox::Ok);
        box.exec();
    }
    return 1;
}

} // namespace corvane
