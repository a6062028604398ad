#include "forms.h"

#include "platform/visible.h"

#include <QApplication>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QWidget>

namespace corvane {

namespace {
// Where the main window was designed to stand.
constexpr QPoint kMainDesigned{229, 103};
QPointer<QWidget>& MainForm() {
    static QPointer<QWidget> form;
    return form;
}
} // namespace

void SetMainForm(QWidget* form) {
    MainForm() = form;
}

void PlaceOverMain(QWidget* dialog, QPoint designed) {
    const QWidget* main = MainForm().data();
    dialog->move(main ? main->pos() + (designed - kMainDesigned) : designed);
}

QWidget* BoxParent() {
    // The box belongs to the window it answers: the dialog that is open, else the main
    // window; a box with no parent opens in the middle of the screen.
    if (QWidget* modal = QApplication::activeModalWidget())
        return modal;
    if (QWidget* active = QApplication::activeWindow())
        return active;
    return MainForm().data();
}

void UseMessageBoxes() {
    SetMessageDisplay([](const AnsiString& title, const AnsiString& text) {
        // CR and LF are the report's own line breaks (a socket error's second line); peer text
        // inside the lines gets the visible form, and no markup is read from it.
        QMessageBox box(QMessageBox::Critical, ToQ(title), VisibleLines(ToQ(text)), QMessageBox::Ok,
                        BoxParent());
        box.setTextFormat(Qt::PlainText);
        box.exec();
    });
}

namespace {
TQuestion& Question() {
    static TQuestion handler;
    return handler;
}
} // namespace

void SetQuestionHandler(TQuestion Handler) {
    Question() = std::move(Handler);
}

bool AskYesNo(const AnsiString& Text) {
    if (Question())
        return Question()(Text);
    QMessageBox box(QMessageBox::Warning, ToQ(ApplicationTitle()), VisibleLines(ToQ(Text)),
                    QMessageBox::Yes | QMessageBox::No, BoxParent());
    box.setTextFormat(Qt::PlainText);
    // Trusting is a choice to make, not the key that happens to be pressed.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

QFont FormFont(int pixelSize, bool bold) {
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

void PaintBlack(QWidget* widget) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, Qt::black);
    widget->setPalette(p);
}

} // namespace corvane
