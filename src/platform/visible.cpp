#include "visible.h"

namespace corvane {

namespace {

bool Hidden(char32_t c) {
    // Printable ASCII is nearly all there is on the wire.
    if (c >= 0x20 && c < 0x7f)
        return false;
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

void AppendForm(QString& out, char32_t c) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    char16_t digits[8];
    int n = 0;
    for (; c != 0 || n < 4; c >>= 4)
        digits[n++] = kHex[c & 0xf];
    out += u"<U+";
    while (n > 0)
        out += QChar(digits[--n]);
    out += u'>';
}

QString Visible(const QString& Text, bool KeepBreaks) {
    QString out;
    qsizetype kept = 0; // Text before this index is already in out
    const qsizetype size = Text.size();
    for (qsizetype i = 0; i < size;) {
        const char16_t u = Text[i].unicode();
        char32_t c = u;
        qsizetype units = 1;
        if (QChar::isHighSurrogate(u) && i + 1 < size && Text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(u, Text[i + 1].unicode());
            units = 2;
        }
        if (Hidden(c) && !(KeepBreaks && (c == u'\r' || c == u'\n'))) {
            if (kept == 0)
                out.reserve(size + 16);
            out += QStringView(Text).sliced(kept, i - kept);
            AppendForm(out, c);
            kept = i + units;
        }
        i += units;
    }
    if (kept == 0)
        return Text;
    out += QStringView(Text).sliced(kept);
    return out;
}

} // namespace

QString VisibleText(const QString& Text) {
    return Visible(Text, false);
}

QString VisibleLines(const QString& Text) {
    return Visible(Text, true);
}

} // namespace corvane
