#pragma once
// Where the metrics are served, as --metrics gives it: known before the metrics themselves
// are loaded, so that a wrong one is told at once.

#include "platform/sysutils.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

class EMetricsError : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const noexcept override { return "EMetricsError"; }
};

struct TListenAddress {
    std::string Host = "127.0.0.1"; // an IPv4 or IPv6 address, without brackets
    std::uint16_t Port = 0;         // 0: any free one
    bool operator==(const TListenAddress&) const = default;
};

// "[ADDRESS:]PORT": "9100", "0.0.0.0:9100", "[::1]:9100"; an IPv6 address in brackets. Raises
// EMetricsError with the reason for anything else.
TListenAddress ParseListenAddress(std::string_view Text);
// "127.0.0.1:9100", "[::1]:9100".
std::string ListenText(const TListenAddress& At);

} // namespace corvane
