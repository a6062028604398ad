#pragma once
// Runtime stand-ins: the exception base, the integer conversion and the text routines the
// whole system shares. Texts are byte strings, one byte per character, NUL kept.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace corvane {

using AnsiString = std::string;

class Exception : public std::exception {
public:
    explicit Exception(AnsiString message) : FMessage(std::move(message)) {}
    const AnsiString& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }
    // The plain class name, as the start-up report shows it.
    virtual const char* ClassName() const noexcept { return "Exception"; }

private:
    AnsiString FMessage;
};

class EConvertError : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const noexcept override { return "EConvertError"; }
};

// Upper-cases the ASCII letters a to z only; every other byte is kept.
AnsiString UpperCase(std::string_view s);
// The text with each CR and LF (a report's line breaks) made a blank, for a one-line display.
AnsiString OneLine(AnsiString s);
// Equal once both are upper-cased as UpperCase does, without building the copies.
bool SameText(std::string_view a, std::string_view b) noexcept;
// True when s begins with prefix, compared as SameText does.
bool StartsWithText(std::string_view s, std::string_view prefix) noexcept;

// Result of the integer conversion without the exception, for callers that must not throw.
struct IntParse {
    bool ok = false;
    std::int32_t value = 0;
};

// The runtime's conversion: leading blanks, then an optional sign and decimal digits, or "$" and
// hexadecimal digits, up to the end. Eight hexadecimal digits are a 32-bit pattern.
IntParse TryStrToInt(std::string_view s) noexcept;
// As TryStrToInt; raises EConvertError "'%s' is not a valid integer value".
std::int32_t StrToInt(std::string_view s);

AnsiString IntToStr(std::int64_t value);

// The value of a hexadecimal digit (either case), or -1.
int HexDigitValue(char c) noexcept;

// A base folder of the user's: Variable's value when it is an absolute path (a relative one is
// ignored), else UnderHome (".config") below HOME, or below the account's home when HOME is
// unset or empty.
std::string XdgBase(const char* Variable, const char* UnderHome);

} // namespace corvane
