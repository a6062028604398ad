/*
 * Turns the in-memory store into text and back, and finds keys and values in it by name.
 * FormatStore writes a signature line, then for each key a bracketed header and one name=data line
 * per value. ParseStore walks the same lines, with TakeQuoted reading the names and ParseData the
 * data, and stops at the first line that does not fit. Key names are written unescaped, so a name
 * must pass ValidKeyName before it enters a store, or the text written from it will not parse
 * again.
 */
#include "registry_format.h"

#include <cstdint>
#include <cstdio>
#include <unordered_set>

namespace corvane {

namespace {

const char* const Signature = "REGEDIT4";

using StoredValue = TStoredValue;
using StoredKey = TStoredKey;

bool Printable(unsigned char c) {
    return c >= 0x20 && c < 0x7f;
}

void PutHexByte(std::string& out, unsigned char c) {
    static const char* const HexDigits = "0123456789abcdef";
    out += HexDigits[c >> 4];
    out += HexDigits[c & 15];
}

// The byte that two hexadecimal digits spell, or -1.
int HexByte(char high, char low) {
    const int h = HexDigitValue(high);
    const int l = HexDigitValue(low);
    return h < 0 || l < 0 ? -1 : h * 16 + l;
}

// Escaping every byte outside printable ASCII keeps a value on one line even when it holds a line
// break: the bytes a, newline, b come out as "a\x0ab".
void PutQuoted(std::string& out, std::string_view bytes) {
    out += '"';
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += ch;
        } else if (Printable(c)) {
            out += ch;
        } else {
            out += "\\x";
            PutHexByte(out, c);
        }
    }
    out += '"';
}

void PutHex(std::string& out, std::uint32_t number) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", number);
    out += buf;
}

} // namespace

std::string FormatStore(const TStore& store) {
    std::string out = std::string(Signature) + "\n";
    for (const StoredKey& key : store) {
        out += "\n[" + key.Name + "]\n";
        for (const StoredValue& v : key.Values) {
            PutQuoted(out, v.Name);
            out += '=';
            const std::string& data = v.Value.Data;
            // The two short forms are used only where they reproduce the data exactly. A REG_SZ
            // with a zero byte inside goes out as hex(1): and a REG_DWORD of another size than 4
            // as hex(4):, so type and bytes survive a round trip.
            if (v.Value.Type == REG_SZ && data.find('\0') == std::string::npos) {
                PutQuoted(out, data);
            } else if (v.Value.Type == REG_DWORD && data.size() == 4) {
                std::uint32_t n = 0;
                // The data hold the least significant byte first, so the loop starts at the last
                // one: 2a 01 00 00 gives dword:0000012a.
                for (int i = 3; i >= 0; --i)
                    n = (n << 8) | static_cast<unsigned char>(data[std::size_t(i)]);
                char buf[16];
                std::snprintf(buf, sizeof buf, "dword:%08x", n);
                out += buf;
            } else {
                out += "hex(";
                PutHex(out, v.Value.Type);
                out += "):";
                for (std::size_t i = 0; i < data.size(); ++i) {
                    if (i > 0)
                        out += ',';
                    PutHexByte(out, static_cast<unsigned char>(data[i]));
                }
            }
            out += '\n';
        }
    }
    return out;
}

namespace {

// Reads a quoted string at line[pos], leaving pos after the closing quote.
bool TakeQuoted(std::string_view line, std::size_t& pos, std::string& out) {
    if (pos >= line.size() || line[pos] != '"')
        return false;
    ++pos;
    out.clear();
    while (pos < line.size()) {
        const char c = line[pos++];
        if (c == '"')
            return true;
        if (!Printable(static_cast<unsigned char>(c)))
            return false;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos >= line.size())
            return false;
        const char e = line[pos++];
        if (e == '\\' || e == '"') {
            out += e;
        } else if (e == 'x') {
            // The length is checked before the two digits are read; -1 stands for both a cut-off
            // escape and a bad digit.
            const int byte = pos + 2 <= line.size() ? HexByte(line[pos], line[pos + 1]) : -1;
            if (byte < 0)
                return false;
            out += static_cast<char>(byte);
            pos += 2;
        } else {
            return false;
        }
    }
    return false;
}

bool TakeHexNumber(std::string_view text, std::uint32_t& out) {
    // Eight digits fill the 32 bits exactly, so the shift below cannot push any out.
    if (text.empty() || text.size() > 8)
        return false;
    out = 0;
    for (const char c : text) {
        const int d = HexDigitValue(c);
        if (d < 0)
            return false;
        out = (out << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
}

// On failure value may already be partly changed, so the caller must discard it.
bool ParseData(std::string_view text, TRegValue& value) {
    if (text.starts_with('"')) {
        std::size_t pos = 0;
        value.Type = REG_SZ;
        // Anything after the closing quote makes the line invalid.
        return TakeQuoted(text, pos, value.Data) && pos == text.size();
    }
    if (text.starts_with("dword:")) {
        std::uint32_t n = 0;
        // Six characters of prefix and exactly eight digits make 14.
        if (text.size() != 14 || !TakeHexNumber(text.substr(6), n))
            return false;
        value.Type = REG_DWORD;
        value.Data.clear();
        for (int i = 0; i < 4; ++i)
            value.Data += static_cast<char>((n >> (8 * i)) & 0xff);
        return true;
    }
    std::string_view bytes;
    // Accepted on reading only: FormatStore writes this type as hex(3): instead.
    if (text.starts_with("hex:")) {
        value.Type = REG_BINARY;
        bytes = text.substr(4);
    } else if (text.starts_with("hex(")) {
        // The match lies at 4 or later, so the length below cannot wrap. In hex(2):41,00 it is at
        // 5, leaving the digit 2 as the type and 41,00 as the bytes.
        const std::size_t close = text.find("):");
        if (close == std::string_view::npos ||
            !TakeHexNumber(text.substr(4, close - 4), value.Type))
            return false;
        bytes = text.substr(close + 2);
    } else {
        return false;
    }
    value.Data.clear();
    // Each step covers two digits and a comma. No bytes at all is valid and gives empty data.
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const int byte = i + 2 <= bytes.size() ? HexByte(bytes[i], bytes[i + 1]) : -1;
        if (byte < 0)
            return false;
        // After a pair comes either the end or a comma with more behind it, so 41, with nothing
        // following is refused.
        if (i + 2 < bytes.size() && (bytes[i + 2] != ',' || i + 3 == bytes.size()))
            return false;
        value.Data += static_cast<char>(byte);
    }
    return true;
}

} // namespace

bool ValidKeyName(std::string_view name) {
    if (name.empty() || name.front() == '\\' || name.back() == '\\' ||
        name.find("\\\\") != std::string_view::npos)
        return false;
    for (const char c : name) {
        if (!Printable(static_cast<unsigned char>(c)) || c == '[' || c == ']')
            return false;
    }
    return true;
}

// The pointer leads into the store's vector, so adding or removing a key can invalidate it. Null
// when no key has the name.
TStoredKey* FindKey(TStore& store, std::string_view fullName) {
    for (TStoredKey& key : store) {
        if (SameText(key.Name, fullName))
            return &key;
    }
    return nullptr;
}

// Points into key.Values itself, which TRegistry::Put relies on to work out the index of the value
// it erases.
TStoredValue* FindValue(TStoredKey& key, std::string_view name) {
    for (TStoredValue& v : key.Values) {
        if (SameText(v.Name, name))
            return &v;
    }
    return nullptr;
}

namespace {

// Names fold to upper case for the duplicate check, matching as SameText does.
std::string Folded(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    }
    return folded;
}

} // namespace

// Returns 0 on success, otherwise the number of the offending line, counted from 1. After a
// failure the store still holds what was parsed before that line.
int ParseStore(std::string_view text, TStore& store) {
    store.clear();
    // The names seen so far, of the keys and of the last key's values: a search of the store
    // for each line would make the parse quadratic.
    std::unordered_set<std::string> keys;
    std::unordered_set<std::string> values;
    int lineNo = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        ++lineNo;
        // FormatStore ends every line with a newline, so a last line without one means a truncated
        // file, even if it looks complete.
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            return lineNo; // cut short
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (lineNo == 1) {
            if (line != Signature)
                return lineNo;
            continue;
        }
        if (line.empty())
            continue;
        if (line.front() == '[') {
            // This also turns away a lone opening bracket, so the line has at least two characters
            // when its length is reduced by 2.
            if (line.back() != ']')
                return lineNo;
            const std::string name(line.substr(1, line.size() - 2));
            // A second key of the same name would be out of reach, as FindKey stops at the first
            // match.
            if (!ValidKeyName(name) || !keys.insert(Folded(name)).second)
                return lineNo;
            // A fresh set: clear() would wipe every bucket a large key left, at each key.
            values = std::unordered_set<std::string>();
            store.push_back({name, {}});
            continue;
        }
        std::size_t pos = 0;
        StoredValue v;
        // The order matters: a value before any key header is refused first, which keeps
        // store.back() valid below, and pos is checked before line[pos] is read.
        if (store.empty() || !TakeQuoted(line, pos, v.Name) || pos >= line.size() ||
            line[pos] != '=' || !ParseData(line.substr(pos + 1), v.Value) ||
            !values.insert(Folded(v.Name)).second)
            return lineNo;
        store.back().Values.push_back(std::move(v));
    }
    return lineNo == 0 ? 1 : 0; // an empty file has not even the signature
}

} // namespace corvane
