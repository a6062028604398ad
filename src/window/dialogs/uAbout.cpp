#include "uAbout.h"

#include "window/forms/forms.h"

#include <QLabel>
#include <algorithm>

namespace corvane {

TAbout::TAbout(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("About"));
    setFixedSize(286, 87);
    PlaceOverMain(this, {227, 101});
    setFont(FormFont());

    // Each line is sized to its text, as the labels size themselves, and centred in the box
    // as the design places them (its widths put them in the middle), whatever the font.
    const auto label = [&](const QString& text, int top, const QFont& f) {
        auto* l = new QLabel(text, this);
        l->setFont(f);
        l->adjustSize();
        l->move(std::max(0, (width() - l->width()) / 2), top);
        return l;
    };
    Label1 = label(QStringLiteral("Razid Corvane 2.0"), 7, FormFont(16, true));
    PaintBlack(Label1);
    Label2 = label(QStringLiteral("Written by the corvane developers"), 35, FormFont());
    Label3 = label(QStringLiteral("The corvane project"), 51, FormFont());
    Label4 = label(QStringLiteral("www.corvane.invalid"), 67, FormFont(11, true));
    PaintBlack(Label4);
}

int TAbout::ShowModal() {
    PlaceOverMain(this, {227, 101});
    setResult(0);
    return exec();
}

void TAbout::reject() {
    // The close box, the Close command and Esc end the showing with Cancel.
    done(2);
}

} // namespace corvane
