#pragma once
// What a test's watch connects with: a server on 127.0.0.1 at Port, and the names a fresh
// store registers with.

#include "core/watch_settings.h"

#include <cstdint>

inline corvane::TWatchSettings LocalWatch(std::uint16_t Port) {
    corvane::TWatchSettings s;
    s.Server = "127.0.0.1";
    s.Port = Port;
    s.UserName = s.RealName = s.NickName = "Pelmor";
    return s;
}
