/*
 * Ties dialogs to Qt: places them relative to a remembered main window, shows messages in modal
 * boxes, and supplies a font and a black text colour.
 */
#include "forms.h"

#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QWidget>

namespace corvane {

namespace {
// Where the main window was designed to stand.
constexpr QPoint kMainDesigned{229, 103};
// QPointer turns null when the widget is destroyed, so PlaceOverMain never follows a dangling
// pointer.
QPointer<QWidget>& MainForm() {
    static QPointer<QWidget> form;
    return form;
}
} // namespace

void SetMainForm(QWidget* form) {
    MainForm() = form;
}

void PlaceOverMain(QWidget* dialog, QPoint designed) {
    // With the main window now at (500, 300), a dialog designed at (329, 203) moves to (600, 400).
    const QWidget* main = MainForm().data();
    dialog->move(main ? main->pos() + (designed - kMainDesigned) : designed);
}

void UseMessageBoxes() {
    SetMessageDisplay([](const AnsiString& title, const AnsiString& text) {
        QMessageBox box(QMessageBox::Critical, ToQ(title), ToQ(text), QMessageBox::Ok);
        box.exec();
    });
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
