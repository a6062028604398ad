/*
 * Handles bytes and numbers without the locale: letters and digits are recognised by explicit
 * ASCII ranges, so results are the same under any language setting. StartsWithText rests on
 * SameText, and StrToInt only turns a failed TryStrToInt into an exception. XdgBase stands apart
 * and reads the environment afresh at each call.
 */
#include "sysutils.h"

#include <cstdlib>
#include <limits>
#include <pwd.h>
#include <unistd.h>

namespace corvane {

AnsiString UpperCase(std::string_view s) {
    AnsiString out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

AnsiString OneLine(AnsiString s) {
    for (char& c : s) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    return s;
}

bool SameText(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size())
        return false;
    const auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (up(a[i]) != up(b[i]))
            return false;
    }
    return true;
}

bool StartsWithText(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

int HexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

IntParse TryStrToInt(std::string_view s) noexcept {
    std::size_t i = 0;
    // Only the space character is skipped; a tab, or a blank after the digits, makes the
    // conversion fail.
    while (i < s.size() && s[i] == ' ')
        ++i;
    if (i == s.size())
        return {};

    if (s[i] == '$') {
        ++i;
        if (i == s.size())
            return {};
        std::uint32_t value = 0;
        int significant = 0;
        for (; i < s.size(); ++i) {
            const int d = HexDigitValue(s[i]);
            if (d < 0)
                return {};
            // Counting starts at the first nonzero digit, so leading zeros are free: "$00000000FF"
            // is 255, while "$123456789" fails at its ninth digit.
            if (significant > 0 || d != 0)
                ++significant;
            if (significant > 8)
                return {};
            value = (value << 4) | static_cast<std::uint32_t>(d);
        }
        // The top bit becomes the sign, so "$FFFFFFFF" gives -1.
        return {true, static_cast<std::int32_t>(value)};
    }

    bool negative = false;
    if (s[i] == '+' || s[i] == '-') {
        negative = s[i] == '-';
        ++i;
    }
    // A sign with nothing after it is no number.
    if (i == s.size())
        return {};
    // Accumulate the magnitude in 64 bits so both ends of the 32-bit range are exact.
    std::int64_t magnitude = 0;
    // The limit is 2147483648 after a minus and 2147483647 otherwise; widening comes before the
    // negation because the positive value does not fit 32 bits.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT32_MIN) : INT32_MAX;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c < '0' || c > '9')
            return {};
        magnitude = magnitude * 10 + (c - '0');
        // Testing after each digit keeps the magnitude within the limit before the next
        // multiplication, so even a very long digit string cannot overflow the 64 bits.
        if (magnitude > limit)
            return {};
    }
    return {true, static_cast<std::int32_t>(negative ? -magnitude : magnitude)};
}

std::int32_t StrToInt(std::string_view s) {
    const IntParse r = TryStrToInt(s);
    if (!r.ok)
        throw EConvertError("'" + AnsiString(s) + "' is not a valid integer value");
    return r.value;
}

AnsiString IntToStr(std::int64_t value) {
    return std::to_string(value);
}

std::string XdgBase(const char* Variable, const char* UnderHome) {
    const char* xdg = std::getenv(Variable);
    if (xdg != nullptr && xdg[0] == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        // The account entry is looked up only when HOME gives nothing; without an entry the root
        // folder stands in.
        const passwd* pw = ::getpwuid(::getuid());
        home = pw != nullptr ? pw->pw_dir : "/";
    }
    return std::string(home) + '/' + UnderHome;
}

} // namespace corvane
