#pragma once
// The text of the registry store file, apart from the file itself, so that it can be read
// and written without touching the disk.

#include "registry.h"

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The store file, REGEDIT4-like; every line, the last one included, ends with "\n":
//
//   REGEDIT4                                    always the first line
//                                               blank lines are ignored
//   [HKEY_CURRENT_USER\Software\Corvane]        a key: the values below belong to it
//   "Server"="irc.oftc.net"                     REG_SZ whose data are exactly the quoted
//                                               bytes, with no terminating zero
//   "Port"=dword:00001a0c                       REG_DWORD of exactly 4 bytes, as a number
//   "Name"=hex(2):25,48,00                      any other type (number in hexadecimal) and
//                                               data; "hex:" alone stands for REG_BINARY
//
// In a quoted name or text, \\ and \" are a backslash and a quote mark and \xHH (two
// hexadecimal digits) is any byte outside the printable ASCII range; every other byte stands
// for itself. A key name holds printable ASCII without brackets. Keys and values keep their
// order; names are unique within their scope regardless of letter case.

struct TStoredValue {
    std::string Name;
    TRegValue Value;
};

struct TStoredKey {
    std::string Name; // full name, root included, as first written
    std::vector<TStoredValue> Values;
};

using TStore = std::vector<TStoredKey>;

// Reads a whole store file: 0 when the text is one, otherwise the number of the first line
// that is not right.
int ParseStore(std::string_view text, TStore& store);
// The file text of the store, every line ended by "\n".
std::string FormatStore(const TStore& store);

// A full key name the store can hold: printable ASCII without brackets, no empty part.
bool ValidKeyName(std::string_view name);
// Names match regardless of ASCII letter case, as the registry's do; null when absent.
TStoredKey* FindKey(TStore& store, std::string_view fullName);
TStoredValue* FindValue(TStoredKey& key, std::string_view name);

} // namespace corvane
