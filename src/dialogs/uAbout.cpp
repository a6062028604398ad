/*
 * Builds a fixed About box from four labels at absolute positions and runs it modally. ShowModal
 * returns what ends the event loop, which is 2 when the box is dismissed through reject.
 */
#include "uAbout.h"

#include <QLabel>

namespace corvane {

TAbout::TAbout(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("About"));
    setFixedSize(286, 87);
    move(227, 101);
    QFont font(QStringLiteral("MS Sans Serif"));
    // Sized in pixels like the box and the label positions, so the text keeps its proportion to
    // them.
    font.setPixelSize(11);
    setFont(font);

    // Each line is sized to its text, as the labels size themselves.
    const auto label = [&](const QString& text, int left, int top, const QFont& f) {
        // The dialog is the parent and frees the label.
        auto* l = new QLabel(text, this);
        l->setFont(f);
        l->move(left, top);
        l->adjustSize();
        return l;
    };
    const auto black = [](QLabel* l) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, Qt::black);
        l->setPalette(p);
    };
    QFont title = font;
    title.setPixelSize(16);
    title.setBold(true);
    QFont bold = font;
    bold.setBold(true);
    Label1 = label(QStringLiteral("Razid Corvane 2.0"), 41, 7, title);
    black(Label1);
    Label2 = label(QStringLiteral("Written by the corvane developers"), 70, 35, font);
    Label3 = label(QStringLiteral("The corvane project"), 89, 51, font);
    Label4 = label(QStringLiteral("www.corvane.invalid"), 90, 67, bold);
    black(Label4);
}

int TAbout::ShowModal() {
    // The same dialog can be shown again, so the result of an earlier showing is cleared.
    setResult(0);
    return exec();
}

// The base version would end with 0, the same value that ShowModal sets at the start.
void TAbout::reject() {
    // The close box, the Close command and Esc end the showing with Cancel.
    done(2);
}

} // namespace corvane
