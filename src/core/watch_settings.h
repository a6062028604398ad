#pragma once
// What one watch connects and registers with. Start takes a copy and keeps it until Stop, so
// that a Setup OK meanwhile changes the store, never the server of a running watch.

#include "platform/sysutils.h"

#include <cstdint>

namespace corvane {

struct TWatchSettings {
    AnsiString Server;
    std::uint16_t Port = 6668;
    AnsiString UserName; // also the ident server's answer
    AnsiString RealName;
    AnsiString NickName;
    bool Tls = false;
    // The fingerprint (hex) kept as trusted for "<Server>:<Port>"; empty when none.
    AnsiString TrustedFingerprint;
};

} // namespace corvane
