/*
 * Turns listening text into a host and port and back. ParseListenAddress splits the text at its
 * brackets or last colon, checks the host with IsAddress, then reads the port by one path for all
 * forms.
 */
#include "listen_address.h"

#include <arpa/inet.h>
#include <charconv>

namespace corvane {

namespace {

bool IsAddress(const std::string& Host, int Family) {
    // Sixteen bytes hold the larger, IPv6 form. No name is looked up, so "localhost" fails.
    unsigned char buf[16];
    return ::inet_pton(Family, Host.c_str(), buf) == 1;
}

} // namespace

TListenAddress ParseListenAddress(std::string_view Text) {
    TListenAddress at;
    std::string_view port = Text;
    if (!Text.empty() && Text.front() == '[') {
        const std::size_t close = Text.find(']');
        if (close == std::string_view::npos || close + 1 >= Text.size() || Text[close + 1] != ':')
            throw EMetricsError("'" + std::string(Text) + "' is no [ADDRESS]:PORT");
        // In "[::1]:9100" close is 4, so the host is "::1" and the port starts at 6.
        at.Host = std::string(Text.substr(1, close - 1));
        port = Text.substr(close + 2);
        if (!IsAddress(at.Host, AF_INET6))
            throw EMetricsError("'" + at.Host + "' is no IPv6 address");
    } else if (const std::size_t colon = Text.rfind(':'); colon != std::string_view::npos) {
        at.Host = std::string(Text.substr(0, colon));
        port = Text.substr(colon + 1);
        // "::1:9100" splits at its last colon into "::1" and "9100"; the colon left in the host
        // brings the message about brackets.
        if (!IsAddress(at.Host, AF_INET)) {
            if (IsAddress(at.Host, AF_INET6) || at.Host.find(':') != std::string::npos)
                throw EMetricsError("an IPv6 address goes in brackets: '[" + at.Host +
                                    "]:" + std::string(port) + "'");
            throw EMetricsError("'" + at.Host + "' is no IP address");
        }
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars takes no sign or space, and the end check refuses "91x"; 65536 fits value but not
    // a port.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
        throw EMetricsError("the port must be a number from 0 to 65535, not '" + std::string(port) +
                            "'");
    at.Port = static_cast<std::uint16_t>(value);
    return at;
}

std::string ListenText(const TListenAddress& At) {
    const std::string host = At.Host.find(':') != std::string::npos ? "[" + At.Host + "]" : At.Host;
    return host + ":" + std::to_string(At.Port);
}

} // namespace corvane
