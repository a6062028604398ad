#include "status_bar.h"

#include "platform/report.h"
#include "platform/visible.h"

#include <QLabel>
#include <QResizeEvent>

namespace corvane {

TStatusBar::TStatusBar(QWidget* parent)
    : QStatusBar(parent), FLabel(new QLabel(this)), FState(new QLabel(this)) {
    setSizeGripEnabled(false);
    // Both texts may carry peer text: never read as markup. They are placed by Arrange, not
    // by the bar's own layout, which would let the longer text crowd out the other.
    for (QLabel* l : {FLabel, FState})
        l->setTextFormat(Qt::PlainText);
    FState->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    FForms << QStringLiteral("Not watching");
    FWhole = FForms.front();
    // Named for a screen reader, which has no caption to read beside them.
    FLabel->setAccessibleName(QStringLiteral("Status"));
    FState->setAccessibleName(QStringLiteral("Watch state"));
}

void TStatusBar::SetStateText(const TStringList& Forms, const AnsiString& Whole) {
    FForms.clear();
    for (const AnsiString& form : Forms)
        FForms << VisibleText(ToQ(form));
    if (FForms.isEmpty())
        FForms << QString();
    FWhole = Whole.empty() ? FForms.front() : VisibleText(ToQ(Whole));
    // A tooltip is not painted until asked for: a change here alone repaints nothing.
    FState->setToolTip(FWhole);
    Arrange();
}

AnsiString TStatusBar::StateText() const {
    return FromQ(FWhole);
}

void TStatusBar::SetSimpleText(const AnsiString& text) {
    FLabel->setText(VisibleText(ToQ(text)));
    Arrange();
    if (OnChange)
        OnChange(text);
}

void TStatusBar::resizeEvent(QResizeEvent* event) {
    QStatusBar::resizeEvent(event);
    Arrange();
}

void TStatusBar::changeEvent(QEvent* event) {
    QStatusBar::changeEvent(event);
    // Another font measures the texts anew.
    if (event->type() == QEvent::FontChange)
        Arrange();
}

void TStatusBar::Arrange() {
    constexpr int kPad = 3; // from each edge
    constexpr int kGap = 8; // between the two texts
    const int inner = std::max(0, width() - 2 * kPad);
    const QString& text = FLabel->text();
    const int textWidth = text.isEmpty()
                              ? 0
                              : std::max(FLabel->sizeHint().width(),
                                         FLabel->fontMetrics().horizontalAdvance(text) + 1);
    // The progress text first: it is cut only where the whole bar is too narrow for it.
    const int labelWidth = std::min(textWidth, inner);
    FLabel->setGeometry(kPad, 0, labelWidth, height());
    FLabel->setToolTip(labelWidth < textWidth ? text : QString());

    const QFontMetrics metrics = FState->fontMetrics();
    const int room = std::max(0, inner - labelWidth - (labelWidth > 0 ? kGap : 0));
    // The longest form that fits; past the shortest, the shortest cut.
    QString shown;
    for (const QString& form : FForms) {
        if (metrics.horizontalAdvance(form) <= room) {
            shown = form;
            break;
        }
    }
    if (shown.isEmpty())
        shown = metrics.elidedText(FForms.back(), Qt::ElideRight, room);
    const int shownWidth = std::min(room, metrics.horizontalAdvance(shown) + 1);
    FState->setText(shown);
    FState->setGeometry(width() - kPad - shownWidth, 0, shownWidth, height());
    FState->setVisible(!shown.isEmpty());
}

AnsiString TStatusBar::SimpleText() const {
    return FromQ(FLabel->text());
}
} // namespace corvane
