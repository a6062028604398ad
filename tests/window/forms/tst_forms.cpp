// The reports of exceptions: the box of an exception that left a handler, the guard around
// Qt entry points, and the start-up report; peer text in a box.

#include "window/forms/forms.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <functional>
#include <stdexcept>

using namespace corvane;

// What a case of the guard throws.
using TThrow = std::function<void()>;
// Lets a std::function be held in a QVariant, which is how addColumn and QFETCH carry the raise
// column.
Q_DECLARE_METATYPE(TThrow)

namespace {

// The class name the settings store's errors carry at start-up.
class ERegistryException : public Exception {
public:
    using Exception::Exception;
    // The start-up reports checked below must carry this name in their first line; the text of a
    // handler's box has no class name.
    const char* ClassName() const noexcept override { return "ERegistryException"; }
};

// Copies of the box's properties, taken while it is open, since the box may be gone once show
// returns. The defaults are what a case sees if no box came up.
struct BoxSeen {
    bool shown = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons standard;
    // Counted apart from standard, which would not reveal a custom button added beside OK.
    qsizetype buttons = 0;
    Qt::TextFormat format = Qt::AutoText;
    // The text's height in lines of the box's font, as the box lays it out.
    int lines = 0;
    QWidget* parent = nullptr;
};

// Runs show, which must open a modal box; records the box and closes it with its OK button.
template <class F> BoxSeen RunWithBox(F&& show) {
    BoxSeen seen;
    QTimer poll;
    poll.setInterval(5);
    // show blocks in the box's own event loop, so the box can be looked at only from a timer that
    // fires inside that loop. The captured locals outlive it, as show returns first.
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Nothing modal is up yet, or it is a plain dialog, as in BoxOverItsDialog; the next tick
        // looks again.
        if (!box)
            return;
        poll.stop();
        seen.shown = true;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        seen.standard = box->standardButtons();
        seen.buttons = box->buttons().size();
        seen.format = box->textFormat();
        seen.parent = box->parentWidget();
        // Qt gives the label of a message box's text this object name. The division rounds down,
        // so with a font height of 17 a hint of 36 counts as 2 lines. With no such label, lines
        // stays 0.
        if (const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
            seen.lines = label->sizeHint().height() / label->fontMetrics().height();
        // Either way the box closes, so that show can return; a box left open would block the run.
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    });
    poll.start();
    show();
    poll.stop();
    return seen;
}

} // namespace

// Qt Test runs init and cleanup around each data row. The application title, the reporter and the
// main form are set outside this object and outlast a case, so they have to be set again or taken
// back.
class TestForms : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void ReportBox_data();
    void ReportBox();
    void PeerTextInABox_data();
    void PeerTextInABox();
    void GuardedReportsEveryKind_data();
    void GuardedReportsEveryKind();
    void StartupErrorTextForm_data();
    void StartupErrorTextForm();
    void ReportStartupErrorThroughReporter();
    void TextsMeetQtAsUtf8();
    void BoxOverItsDialog_data();
    void BoxOverItsDialog();

private:
    QStringList FReported;
};

void TestForms::initTestCase() {
    UseMessageBoxes();
}

void TestForms::init() {
    FReported.clear();
    SetApplicationTitle("xCorvane 1.0a");
}

void TestForms::cleanup() {
    // Runs after a failed check too, so a reporter that captures this object does not stay in
    // place for the cases that expect a box.
    SetExceptionReporter({});
}

void TestForms::ReportBox_data() {
    QTest::addColumn<bool>("startup");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("pattern");

    // The message is passed without a final full stop, so the pattern also checks that one is
    // added. The CR within it must survive.
    QTest::newRow("handler exception") << false << QStringLiteral("xCorvane 1.0a")
                                       << QStringLiteral("^Could not Connect\rWinsock Error : "
                                                         "Connection refused\\.$");
    // The address differs between builds and runs, so any hex digits match; the module is this
    // test's own executable.
    QTest::newRow("start-up exception")
        << true << QStringLiteral("Application Error")
        << QStringLiteral("^Exception ERegistryException in module tst_forms at 0x[0-9a-fA-F]+\\.\n"
                          "Could not Connect\rWinsock Error : Connection refused\\.$");
}

void TestForms::ReportBox() {
    QFETCH(bool, startup);
    QFETCH(QString, title);
    QFETCH(QString, pattern);
    const ERegistryException e("Could not Connect\rWinsock Error : Connection refused");

    // A value the report must replace: the start-up row expects 1, and the handler row leaves it
    // unchecked.
    int exitCode = -1;
    const BoxSeen seen = RunWithBox([&] {
        if (startup)
            exitCode = ReportStartupError(e);
        else
            ShowException(e);
    });
    QVERIFY(seen.shown);
    QCOMPARE(seen.title, title);
    QVERIFY2(QRegularExpression(pattern).match(seen.text).hasMatch(), qPrintable(seen.text));
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QCOMPARE(seen.standard, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(seen.buttons, 1);
    if (startup)
        QCOMPARE(exitCode, 1);
}

void TestForms::PeerTextInABox_data() {
    QTest::addColumn<bool>("startup");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("tail"); // the whole text of a handler's box
    QTest::addColumn<int>("lines");    // 0: not counted, the start-up report's head wraps

    // The three bytes are U+202E, which makes the text after it display right to left. Spelt out
    // it does nothing, while the CR still gives the second line.
    QTest::newRow("reversed name, CR kept")
        << false << QByteArray("Could not Connect to \xe2\x80\xaeten.evil\rWinsock Error : x")
        << QString::fromUtf8("Could not Connect to <U+202E>ten.evil\rWinsock Error : x.") << 2;
    // The full stops after \xa6 and \x85 also end those escapes: the c and d that follow are hex
    // digits and would otherwise be read into them.
    QTest::newRow("tab, isolate and C1 inside a line")
        << false << QByteArray("a\tb\xe2\x81\xa6.c\xc2\x85.d")
        << QString::fromUtf8("a<U+0009>b<U+2066>.c<U+0085>.d.") << 1;
    QTest::newRow("markup is text") << false << QByteArray("<b>leaf</b>\rWinsock Error : x")
                                    << QString::fromUtf8("<b>leaf</b>\rWinsock Error : x.") << 2;
    QTest::newRow("start-up report, LF kept") << true << QByteArray("Bad key \xe2\x80\x8b")
                                              << QString::fromUtf8("\nBad key <U+200B>.") << 0;
}

// Only the report's own line breaks break the box's text; what came from peers is spelt out.
void TestForms::PeerTextInABox() {
    QFETCH(bool, startup);
    QFETCH(QByteArray, message);
    QFETCH(QString, tail);
    QFETCH(int, lines);
    const ERegistryException e(message.toStdString());

    const BoxSeen seen = RunWithBox([&] {
        if (startup)
            ReportStartupError(e);
        else
            ShowException(e);
    });
    QVERIFY(seen.shown);
    // The start-up text begins with a line holding a changing address, so its end alone is
    // compared.
    if (startup)
        QVERIFY2(seen.text.endsWith(tail), qPrintable(seen.text));
    else
        QCOMPARE(seen.text, tail);
    QCOMPARE(seen.format, Qt::PlainText);
    if (lines)
        QCOMPARE(seen.lines, lines);
}

void TestForms::GuardedReportsEveryKind_data() {
    QTest::addColumn<TThrow>("raise");
    QTest::addColumn<QString>("report");

    QTest::newRow("Exception") << TThrow([] { throw Exception("Error in Recieve"); })
                               << QStringLiteral("Error in Recieve.");
    QTest::newRow("derived Exception")
        << TThrow([] { throw ERegistryException("Bad key"); }) << QStringLiteral("Bad key.");
    QTest::newRow("std::exception") << TThrow([] { throw std::length_error("vector too long"); })
                                    << QStringLiteral("vector too long.");
    // An int carries no message. The null QString marks the wording as open, and the case then
    // checks just the count and the final full stop.
    QTest::newRow("anything else") << TThrow([] { throw 42; }) << QString();
}

void TestForms::GuardedReportsEveryKind() {
    QFETCH(TThrow, raise);
    QFETCH(QString, report);
    SetExceptionReporter([this](const AnsiString& m) { FReported << ToQ(m); });

    bool after = false;
    Guarded([&] {
        raise();
        after = true;
    });
    // The body was cut short at the throw, and reaching this line shows that the exception did not
    // get out of Guarded.
    QVERIFY(!after);
    QCOMPARE(FReported.size(), 1);
    if (!report.isNull())
        QCOMPARE(FReported.front(), report);
    QVERIFY(FReported.front().endsWith(QLatin1Char('.')));

    // A body that does not throw reports nothing.
    Guarded([] {});
    QCOMPARE(FReported.size(), 1);
}

void TestForms::StartupErrorTextForm_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("tail");

    QTest::newRow("no final full stop") << QByteArray("Failed to get data for 'Port'")
                                        << QByteArray("\nFailed to get data for 'Port'.");
    QTest::newRow("final full stop kept single")
        << QByteArray("Access denied.") << QByteArray("\nAccess denied.");
    // Even an empty message gets its full stop, so the second line is a lone one.
    QTest::newRow("empty message") << QByteArray("") << QByteArray("\n.");
}

void TestForms::StartupErrorTextForm() {
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, tail);
    const ERegistryException e(message.toStdString());
    const AnsiString text =
        StartupErrorText(e, "corvane", reinterpret_cast<const void*>(&ReportStartupError));
    const QByteArray bytes(text.data(), qsizetype(text.size()));

    const QRegularExpression head(
        QStringLiteral("^Exception ERegistryException in module corvane at 0x[0-9a-fA-F]+\\.$"));
    // The first LF parts head from tail: left(nl) leaves it out and mid(nl) keeps it, which is why
    // the expected tails begin with a line feed. A missing LF gives -1 and fails the check below.
    const qsizetype nl = bytes.indexOf('\n');
    QVERIFY(nl > 0);
    QVERIFY2(head.match(QString::fromLatin1(bytes.left(nl))).hasMatch(), bytes.constData());
    QCOMPARE(bytes.mid(nl), tail);
}

void TestForms::ReportStartupErrorThroughReporter() {
    SetExceptionReporter([this](const AnsiString& m) { FReported << ToQ(m); });
    QCOMPARE(ReportStartupError(ERegistryException("Bad key")), 1);
    QCOMPARE(FReported.size(), 1);
    // Start and end are checked apart, because the address between them is not known beforehand.
    QVERIFY(FReported.front().startsWith(
        QStringLiteral("Exception ERegistryException in module tst_forms at ")));
    QVERIFY(FReported.front().endsWith(QStringLiteral(".\nBad key.")));
}

void TestForms::TextsMeetQtAsUtf8() {
    // The literal is split before the e, a hex digit that would otherwise be read as part of the
    // \x9f escape.
    const AnsiString bytes("Gr\xc3\xbc\xc3\x9f"
                           "e");
    QCOMPARE(ToQ(bytes), QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                           "e"));
    QCOMPARE(FromQ(ToQ(bytes)), bytes);
    // The length is given because a C string would end at the NUL, after one byte instead of
    // three.
    const AnsiString withNul("a\0b", 3);
    QCOMPARE(ToQ(withNul).size(), 3);
    QCOMPARE(FromQ(ToQ(withNul)), withNul);
}

// A report or a question while a dialog is open belongs to that dialog (centred over it, not
// over the screen); with none open, to the main window.
void TestForms::BoxOverItsDialog_data() {
    QTest::addColumn<bool>("dialog");
    QTest::addColumn<bool>("question");
    QTest::newRow("a report over a dialog") << true << false;
    QTest::newRow("a question over a dialog") << true << true;
    QTest::newRow("a report over the main window") << false << false;
}

void TestForms::BoxOverItsDialog() {
    QFETCH(bool, dialog);
    QFETCH(bool, question);
    QWidget main;
    SetMainForm(&main);
    // Declared after main, so it is destroyed first and leaves its parent before main deletes its
    // remaining children.
    QDialog dlg(&main);
    BoxSeen seen;
    const auto show = [&] {
        seen = RunWithBox([&] {
            if (question)
                AskYesNo("Trust it?");
            else
                ShowException(Exception("Port must be a number"));
        });
    };
    if (dialog) {
        // The zero timer fires once dlg.exec() runs its event loop, so the dialog is already modal
        // when the box opens over it. accept() then ends exec(), which would otherwise go on
        // waiting.
        QTimer::singleShot(0, &dlg, [&] {
            show();
            dlg.accept();
        });
        dlg.exec();
    } else {
        show();
    }
    // Done before the checks, since a failing one returns at once and would leave the main form
    // pointing at a destroyed local.
    SetMainForm(nullptr);
    QVERIFY(seen.shown);
    // Pointers are compared while both widgets still exist. main is not shown here, so the last
    // row can find it only through SetMainForm.
    QCOMPARE(seen.parent, dialog ? static_cast<QWidget*>(&dlg) : &main);
}

// Supplies main() with a QApplication, which the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestForms)
#include "tst_forms.moc"
