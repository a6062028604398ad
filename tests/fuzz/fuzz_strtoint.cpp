// The integer conversion: the raising form and the quiet form agree on every text, and both
// agree with a plain reading of the rule (blanks, then a signed decimal in 32 bits or "$" and
// at most 8 significant hexadecimal digits, up to the end).

#include "fuzz_check.h"
#include "platform/sysutils.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

using namespace corvane;

namespace {

bool IsDec(char c) {
    return c >= '0' && c <= '9';
}

// A digit's value by its place among the digits: not the parser's own reading of it.
int HexOf(char c) {
    static constexpr std::string_view kDigits = "0123456789abcdef";
    const char lower = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    const std::size_t at = kDigits.find(lower);
    return at == std::string_view::npos ? -1 : int(at);
}

// The reading of the rule, digit strings compared as texts rather than accumulated.
std::optional<std::int32_t> Reference(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    if (s.front() == '$') {
        s.remove_prefix(1);
        if (s.empty())
            return std::nullopt;
        for (const char c : s) {
            if (HexOf(c) < 0)
                return std::nullopt;
        }
        while (s.size() > 1 && s.front() == '0')
            s.remove_prefix(1);
        if (s.size() > 8)
            return std::nullopt;
        std::uint32_t v = 0;
        for (const char c : s)
            v = v * 16 + std::uint32_t(HexOf(c));
        return static_cast<std::int32_t>(v);
    }
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return std::nullopt;
    for (const char c : s) {
        if (!IsDec(c))
            return std::nullopt;
    }
    while (s.size() > 1 && s.front() == '0')
        s.remove_prefix(1);
    const std::string_view limit = negative ? "2147483648" : "2147483647";
    if (s.size() > limit.size() || (s.size() == limit.size() && s > limit))
        return std::nullopt;
    std::int64_t v = 0;
    for (const char c : s)
        v = v * 10 + (c - '0');
    return static_cast<std::int32_t>(negative ? -v : v);
}

void CheckText(std::string_view text) {
    const IntParse quiet = TryStrToInt(text);
    bool raised = false;
    std::int32_t value = 0;
    try {
        value = StrToInt(text);
    } catch (const EConvertError& e) {
        raised = true;
        FUZZ_CHECK(e.Message() == "'" + AnsiString(text) + "' is not a valid integer value");
    }
    FUZZ_CHECK(raised == !quiet.ok);
    if (quiet.ok)
        FUZZ_CHECK(value == quiet.value);

    const std::optional<std::int32_t> expected = Reference(text);
    FUZZ_CHECK(quiet.ok == expected.has_value());
    if (expected)
        FUZZ_CHECK(quiet.value == *expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckText(std::string_view(reinterpret_cast<const char*>(data), size));

    // The input's first 8 bytes as a number: its decimal text reads back within 32 bits.
    if (size >= 8) {
        std::int64_t n = 0;
        std::memcpy(&n, data, sizeof n);
        const AnsiString text = IntToStr(n);
        CheckText(text);
        const IntParse r = TryStrToInt(text);
        FUZZ_CHECK(r.ok == (n >= INT32_MIN && n <= INT32_MAX));
        if (r.ok)
            FUZZ_CHECK(r.value == n);
    }
    return 0;
}
