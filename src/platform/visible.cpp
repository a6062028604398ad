#include "visible.h"

#include <algorithm>
#include <utility>

namespace corvane {

namespace {

// Default_Ignorable_Code_Point beyond the format characters: drawn as nothing, so a name
// with one looks like the name without it.
bool DefaultIgnorable(char32_t c) {
    return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
           c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
           (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
           (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
           (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

bool Hidden(char32_t c) {
    // Printable ASCII is nearly all there is on the wire.
    if (c >= 0x20 && c < 0x7f)
        return false;
    // The table is needed beside the categories: U+3164, for one, is classed as a letter and would
    // pass the switch below.
    if (DefaultIgnorable(c))
        return true;
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    // Visible joins proper pairs beforehand, so a surrogate that arrives here is a lone one.
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// "<U+202E>" into buf (room for 12), its length returned.
std::size_t FormOf(char32_t c, char* buf) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    char digits[8];
    std::size_t n = 0;
    // Digits are stored lowest first and padded to four, then written backwards: 0x9 is stored as
    // "9000" and comes out as "0009". At most eight digits arise, which with "<U+" and ">" fill
    // the 12 bytes.
    for (; c != 0 || n < 4; c >>= 4)
        digits[n++] = kHex[c & 0xf];
    std::size_t len = 0;
    for (const char k : {'<', 'U', '+'})
        buf[len++] = k;
    while (n > 0)
        buf[len++] = digits[--n];
    buf[len++] = '>';
    return len;
}

void AppendForm(QString& out, char32_t c) {
    char buf[12];
    // The buffer has no terminating NUL, so the length must go with it.
    out += QLatin1StringView(buf, qsizetype(FormOf(c, buf)));
}

void AppendForm(AnsiString& out, char32_t c) {
    char buf[12];
    out.append(buf, FormOf(c, buf));
}

// The code point that starts at s[i] and the bytes it takes, or -1 and 1 for a byte that is
// no part of valid UTF-8 (overlong forms and surrogates included).
std::pair<long, std::size_t> DecodeUtf8(const AnsiString& s, std::size_t i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and miss
    // the range tests.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t len = 0;
    char32_t c = 0, min = 0;
    // C0 and C1 could only begin overlong forms, and leads above F4 would pass U+10FFFF, so they
    // fall to the last branch together with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, c = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, c = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, c = lead & 0x07, min = 0x10000;
    } else {
        return {-1, 1};
    }
    // A sequence cut short gives up only its first byte; the caller then tries the following bytes
    // on their own.
    if (i + len > s.size())
        return {-1, 1};
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return {-1, 1};
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 0xE9.
        c = (c << 6) | (b(i + k) & 0x3F);
    }
    // The lead alone does not rule these out: E0 80 80 decodes to 0, below its minimum of 0x800,
    // ED A0 80 to the surrogate D800, and F4 90 80 80 to 0x110000.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return {-1, 1};
    return {long(c), len};
}

// Text with the code points for which hide() holds, and bytes that are no valid UTF-8, in
// their visible forms.
template <typename Hide> AnsiString VisibleBytes(const AnsiString& Text, Hide hide) {
    AnsiString out;
    std::size_t kept = 0; // Text before this index is already in out
    for (std::size_t i = 0; i < Text.size();) {
        const auto [c, len] = DecodeUtf8(Text, i);
        if (c < 0 || hide(char32_t(c))) {
            // For "a", byte 01, "b", this copies "a", the form "<U+0001>" follows, kept becomes 2,
            // and the "b" is added after the loop.
            out.append(Text, kept, i - kept);
            // A bad byte FF becomes "<U+DCFF>". This cannot be confused with a decoded character,
            // since DecodeUtf8 rejects surrogates.
            AppendForm(out, c < 0 ? char32_t(0xDC00 | static_cast<unsigned char>(Text[i]))
                                  : char32_t(c));
            kept = i + len;
        }
        i += len;
    }
    // Any replacement moves kept to at least 1, so zero means that nothing was replaced.
    if (kept == 0)
        return Text;
    out.append(Text, kept);
    return out;
}

QString Visible(const QString& Text, bool KeepBreaks) {
    QString out;
    qsizetype kept = 0; // Text before this index is already in out
    const qsizetype size = Text.size();
    for (qsizetype i = 0; i < size;) {
        const char16_t u = Text[i].unicode();
        char32_t c = u;
        qsizetype units = 1;
        // A high surrogate at the end, or without a low one after it, stays a single unit and is
        // spelt out.
        if (QChar::isHighSurrogate(u) && i + 1 < size && Text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(u, Text[i + 1].unicode());
            units = 2;
        }
        if (Hidden(c) && !(KeepBreaks && (c == u'\r' || c == u'\n'))) {
            // Memory is reserved only at the first replacement, so text without one costs no
            // allocation here.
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

bool IsPrintableAscii(const AnsiString& Text) {
    // Bytes from 0x80 up fail whether char is signed or not: as negatives the first test, as
    // positives the second. Empty text passes.
    return std::all_of(Text.begin(), Text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

void AppendVisibleControls(AnsiString& Out, const AnsiString& Text) {
    if (IsPrintableAscii(Text))
        Out += Text;
    else
        Out += VisibleControls(Text);
}

AnsiString VisibleName(const AnsiString& Name) {
    return VisibleBytes(Name, [](char32_t c) { return c < 0x20 || c >= 0x7f; });
}

AnsiString VisibleControls(const AnsiString& Text) {
    // What the window spells out, a terminal gets spelt out: a bidi override in an error
    // would turn the line around there as well.
    return VisibleBytes(Text, Hidden);
}

bool IsValidUtf8(const AnsiString& Bytes) {
    for (std::size_t i = 0; i < Bytes.size();) {
        const auto [c, len] = DecodeUtf8(Bytes, i);
        if (c < 0)
            return false;
        i += len;
    }
    return true;
}

} // namespace corvane
