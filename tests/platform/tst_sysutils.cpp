// The runtime's integer conversion, upper-casing and text comparison, which every part of the
// program shares, and the visible form that peer text takes on the screen.

#include "platform/sysutils.h"
#include "platform/visible.h"

#include <QTest>

using namespace corvane;

namespace {
// Takes the length from the string, so a NUL inside the text is compared as well and does not end
// it.
QByteArray Bytes(const std::string& s) {
    return QByteArray(s.data(), qsizetype(s.size()));
}
} // namespace

// Qt Test pairs each test slot with the slot of the same name plus _data and runs it once for
// every row. The rows hold the rules and the test slots hold the checks, so a new case needs only
// a new row.
class TestSysUtils : public QObject {
    Q_OBJECT

private slots:
    void StrToIntTable_data();
    void StrToIntTable();
    void UpperCaseOnlyAsciiLetters_data();
    void UpperCaseOnlyAsciiLetters();
    void SameTextFoldsOnlyAsciiLetters_data();
    void SameTextFoldsOnlyAsciiLetters();
    void VisibleFormOfHiddenCharacters_data();
    void VisibleFormOfHiddenCharacters();
};

// Where ok is false, value is a mere filler: StrToIntTable() does not look at it then.
void TestSysUtils::StrToIntTable_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("value");

    QTest::newRow("plain") << QByteArray("6668") << true << 6668;
    QTest::newRow("zero") << QByteArray("0") << true << 0;
    QTest::newRow("minus zero") << QByteArray("-0") << true << 0;
    QTest::newRow("leading blanks") << QByteArray("   42") << true << 42;
    QTest::newRow("plus sign") << QByteArray("+42") << true << 42;
    QTest::newRow("minus sign") << QByteArray("-42") << true << -42;
    QTest::newRow("blanks then sign") << QByteArray("  -7") << true << -7;
    // The text has more digits than an int can need, yet its value is 123. A limit on the length
    // of the text would break this row.
    QTest::newRow("leading zeros") << QByteArray("0000000000000000000123") << true << 123;
    QTest::newRow("int max") << QByteArray("2147483647") << true << 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int, and C++ reads -2147483648
    // as a minus applied to that larger literal.
    QTest::newRow("int min") << QByteArray("-2147483648") << true << int(-2147483647 - 1);
    QTest::newRow("one above max") << QByteArray("2147483648") << false << 0;
    QTest::newRow("one below min") << QByteArray("-2147483649") << false << 0;
    // Too large even for 64 bits, so a parser that adds up digits in a wide integer and checks the
    // range only at the end would fail here.
    QTest::newRow("far beyond") << QByteArray("99999999999999999999") << false << 0;
    // A leading $ marks hexadecimal: $1A is 1 * 16 + 10 = 26.
    QTest::newRow("hex") << QByteArray("$1A") << true << 26;
    QTest::newRow("hex lower case") << QByteArray("$ff") << true << 255;
    QTest::newRow("hex after blanks") << QByteArray("  $10") << true << 16;
    // Hexadecimal digits give the 32-bit pattern, not a magnitude. $FFFFFFFF is therefore accepted
    // as -1, while the decimal 2147483648 above is refused.
    QTest::newRow("hex all ones is -1") << QByteArray("$FFFFFFFF") << true << -1;
    QTest::newRow("hex sign bit") << QByteArray("$80000000") << true << int(-2147483647 - 1);
    // Nine digits, but eight are leading zeros, so the value is 1. The next row also has nine
    // digits and needs 33 bits, so it must fail.
    QTest::newRow("hex leading zeros not significant") << QByteArray("$000000001") << true << 1;
    QTest::newRow("hex 9 significant digits") << QByteArray("$100000000") << false << 0;
    QTest::newRow("sign before $") << QByteArray("-$1") << false << 0;
    QTest::newRow("plus before $") << QByteArray("+$1") << false << 0;
    QTest::newRow("$ alone") << QByteArray("$") << false << 0;
    QTest::newRow("hex with bad digit") << QByteArray("$1G") << false << 0;
    // Blanks are accepted in front only; one at the end makes the whole text invalid.
    QTest::newRow("trailing space") << QByteArray("42 ") << false << 0;
    QTest::newRow("trailing letter") << QByteArray("42x") << false << 0;
    QTest::newRow("inner space") << QByteArray("4 2") << false << 0;
    QTest::newRow("empty") << QByteArray("") << false << 0;
    QTest::newRow("only spaces") << QByteArray("   ") << false << 0;
    QTest::newRow("minus alone") << QByteArray("-") << false << 0;
    QTest::newRow("plus alone") << QByteArray("+") << false << 0;
    QTest::newRow("two signs") << QByteArray("--1") << false << 0;
    QTest::newRow("space after sign") << QByteArray("- 1") << false << 0;
    QTest::newRow("leading tab is no blank") << QByteArray("\t42") << false << 0;
    QTest::newRow("letters") << QByteArray("x") << false << 0;
}

// Checks both entries on the same text: TryStrToInt() reports failure in its result, StrToInt()
// throws. They have to agree on every row.
void TestSysUtils::StrToIntTable() {
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QFETCH(int, value);
    const std::string s(text.constData(), std::size_t(text.size()));

    const IntParse r = TryStrToInt(s);
    QCOMPARE(r.ok, ok);
    if (ok) {
        QCOMPARE(r.value, value);
        QCOMPARE(StrToInt(s), value);
        return;
    }
    // Only rows with ok false get here. The message must quote the text unchanged, blanks and tabs
    // included: for "42x" it reads '42x' is not a valid integer value.
    try {
        StrToInt(s);
        QFAIL("no EConvertError");
    } catch (const EConvertError& e) {
        QCOMPARE(Bytes(e.Message()), "'" + text + "' is not a valid integer value");
        QCOMPARE(e.ClassName(), "EConvertError");
    }
}

void TestSysUtils::UpperCaseOnlyAsciiLetters_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("upper");

    QTest::newRow("letters") << QByteArray("irc.Example.net") << QByteArray("IRC.EXAMPLE.NET");
    // The bytes just outside both letter ranges: backquote and { around a to z, @ and [ around A
    // to Z. Only a and z may change, which catches a range that is one too wide.
    QTest::newRow("bounds") << QByteArray("`az{@AZ[") << QByteArray("`AZ{@AZ[");
    // In Latin-1 the first three bytes are lower-case letters, and the last two are one letter in
    // UTF-8. A conversion that follows the locale could alter them.
    QTest::newRow("high bytes kept")
        << QByteArray("\xe4\xf6\xfc\xc3\xa9") << QByteArray("\xe4\xf6\xfc\xc3\xa9");
    // The length is given because the constructor would otherwise stop at the NUL and leave only
    // the a.
    QTest::newRow("nul kept") << QByteArray("a\0b", 3) << QByteArray("A\0B", 3);
    QTest::newRow("empty") << QByteArray("") << QByteArray("");
}

void TestSysUtils::UpperCaseOnlyAsciiLetters() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, upper);
    QCOMPARE(Bytes(UpperCase(std::string_view(text.constData(), std::size_t(text.size())))), upper);
}

// The column same holds in both directions, while startsWith asks whether a begins with b, so it
// depends on the order.
void TestSysUtils::SameTextFoldsOnlyAsciiLetters_data() {
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("same");
    QTest::addColumn<bool>("startsWith");

    QTest::newRow("equal") << QByteArray("Corvane") << QByteArray("Corvane") << true << true;
    QTest::newRow("letter case") << QByteArray("irc.Example.NET") << QByteArray("IRC.example.net")
                                 << true << true;
    QTest::newRow("letter bounds") << QByteArray("az") << QByteArray("AZ") << true << true;
    // The bytes beside the letters differ by 0x20 as well, yet are no letters.
    QTest::newRow("at and backquote") << QByteArray("@") << QByteArray("`") << false << false;
    // Three pairs, 5B/7B, 5C/7C and 5D/7D, each 0x20 apart. Folding by that bit alone would call
    // them equal.
    QTest::newRow("brackets and braces")
        << QByteArray("[\\]") << QByteArray("{|}") << false << false;
    // In Latin-1 these are the two cases of one letter, and they too differ by 0x20.
    QTest::newRow("non-ASCII not folded")
        << QByteArray("\xe4") << QByteArray("\xc4") << false << false;
    QTest::newRow("non-ASCII equal") << QByteArray("x\xe4") << QByteArray("X\xe4") << true << true;
    QTest::newRow("prefix") << QByteArray("HKEY_CURRENT_USER\\Software")
                            << QByteArray("hkey_current_user\\") << false << true;
    QTest::newRow("longer than s") << QByteArray("ab") << QByteArray("ABC") << false << false;
    QTest::newRow("empty prefix") << QByteArray("abc") << QByteArray("") << false << true;
    QTest::newRow("both empty") << QByteArray("") << QByteArray("") << true << true;
    QTest::newRow("nul inside") << QByteArray("a\0b", 3) << QByteArray("A\0B", 3) << true << true;
    // The texts differ only after the NUL. A comparison of C strings would stop there and report
    // them as equal.
    QTest::newRow("nul not the end")
        << QByteArray("a\0b", 3) << QByteArray("A\0C", 3) << false << false;
    QTest::newRow("nul then more")
        << QByteArray("a\0b", 3) << QByteArray("A\0", 2) << false << true;
    QTest::newRow("difference last") << QByteArray("abcd") << QByteArray("ABCE") << false << false;
}

void TestSysUtils::SameTextFoldsOnlyAsciiLetters() {
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, same);
    QFETCH(bool, startsWith);
    const std::string_view x(a.constData(), std::size_t(a.size()));
    const std::string_view y(b.constData(), std::size_t(b.size()));
    QCOMPARE(SameText(x, y), same);
    QCOMPARE(SameText(y, x), same);
    QCOMPARE(StartsWithText(x, y), startsWith);
}

// A hidden character appears as <U+XXXX>, with at least four upper-case hexadecimal digits; all
// other text passes unchanged.
void TestSysUtils::VisibleFormOfHiddenCharacters_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("visible");
    QTest::addColumn<QString>("lines"); // as VisibleLines gives it; same as visible when null

    // Reads up to the first NUL, so a row with a NUL in its text has to call fromUtf8() with a
    // length.
    auto u8 = [](const char* s) { return QString::fromUtf8(s); };
    QTest::newRow("ASCII") << u8("leaf2.test.net") << u8("leaf2.test.net") << QString();
    // Drawn as it is, the override would turn the rest around, and a, U+202E, ten.b would look
    // like ab.net.
    QTest::newRow("right-to-left override")
        << u8("a\u202Eten.b") << u8("a<U+202E>ten.b") << QString();
    QTest::newRow("isolates") << u8("\u2066\u2067\u2068x\u2069")
                              << u8("<U+2066><U+2067><U+2068>x<U+2069>") << QString();
    QTest::newRow("marks and embeddings")
        << u8("\u200E\u200F\u061C\u202A\u202C") << u8("<U+200E><U+200F><U+061C><U+202A><U+202C>")
        << QString();
    QTest::newRow("zero width, BOM, soft hyphen")
        << u8("a\u200Bb\uFEFFc\u00ADd") << u8("a<U+200B>b<U+FEFF>c<U+00AD>d") << QString();
    // Seven bytes: NUL, tab, escape, the three characters [2J and DEL. Only the control characters
    // are replaced, so the rest of the terminal sequence stays readable.
    QTest::newRow("C0, tab, DEL") << QString::fromUtf8("\0\t\x1b[2J\x7f", 7)
                                  << u8("<U+0000><U+0009><U+001B>[2J<U+007F>") << QString();
    // The dots also end the hex escapes: a b or c directly behind would be read as one more digit.
    QTest::newRow("C1 from UTF-8")
        << u8("a\xc2\x85.b\xc2\x9b.c") << u8("a<U+0085>.b<U+009B>.c") << QString();
    // The one row where the two functions differ: VisibleLines() keeps CR and LF as line breaks,
    // VisibleText() spells them out.
    QTest::newRow("CR and LF") << u8("a\rb\nc\r\nd") << u8("a<U+000D>b<U+000A>c<U+000D><U+000A>d")
                               << u8("a\rb\nc\r\nd");
    QTest::newRow("line and paragraph separators")
        << u8("a\u2028b\u2029c") << u8("a<U+2028>b<U+2029>c") << QString();
    // Outside the BMP: a surrogate pair is one character, its form five digits.
    QTest::newRow("language tag") << u8("x\U000E0001\U000E0065\U000E006Ey")
                                  << u8("x<U+E0001><U+E0065><U+E006E>y") << QString();
    // Built from single QChars, because decoding UTF-8 does not yield half a surrogate pair.
    QTest::newRow("lone surrogates")
        << QString(QChar(0xD83D)) + u8("x") + QChar(0xDE00) << u8("<U+D83D>x<U+DE00>") << QString();
    QTest::newRow("letters kept") << u8("\u00e9t\u00e9.\u0441\u0435\u0440\u0432\u0435\u0440")
                                  << u8("\u00e9t\u00e9.\u0441\u0435\u0440\u0432\u0435\u0440")
                                  << QString();
    QTest::newRow("combining mark kept") << u8("e\u0301") << u8("e\u0301") << QString();
    QTest::newRow("emoji kept") << u8("\U0001F600.net") << u8("\U0001F600.net") << QString();
    // The joiner is a format character like any other, even inside an emoji sequence.
    QTest::newRow("joiner in an emoji sequence")
        << u8("\U0001F469\u200D\U0001F4BB") << u8("\U0001F469<U+200D>\U0001F4BB") << QString();
    // The byte FF is not valid UTF-8, so fromUtf8() has already put U+FFFD in its place.
    QTest::newRow("replacement character kept")
        << QString::fromUtf8("le\xff") << u8("le\uFFFD") << QString();
    QTest::newRow("empty") << QString() << QString() << QString();
}

void TestSysUtils::VisibleFormOfHiddenCharacters() {
    QFETCH(QString, text);
    QFETCH(QString, visible);
    QFETCH(QString, lines);
    QCOMPARE(VisibleText(text), visible);
    // Tests for null rather than empty, so that a row could still ask for an empty result.
    QCOMPARE(VisibleLines(text), lines.isNull() ? visible : lines);
}

QTEST_GUILESS_MAIN(TestSysUtils)
#include "tst_sysutils.moc"
