// The ident server's byte streams: several connections whose bytes arrive interleaved, each
// byte taken into its own session's line as ServerRead takes it, each LF answered as Answer
// builds the reply.
//
// Input: one byte choosing the configured system and user name, then chunks of
// [selector][length][bytes]: the selector's low bits name the connection, its high bit makes
// that client hang up (and a new one connect) before the bytes arrive.

#include "fuzz_check.h"
#include "ident/uIdentd.h"

#include <array>
#include <cstddef>
#include <cstdint>

using namespace corvane;

namespace {

constexpr std::size_t kConnections = 4;
// Bound that the server promises: a line that would pass 1024 bytes closes the connection.
constexpr std::size_t kBound = 1024;
static_assert(TIdentd::kMaxLine == kBound);

const char* const kSystems[] = {"UNIX", "unix", "Other-OS 2.0", ""};
const char* const kUsers[] = {"pelmor", "Pelmor", "", "j\xe4nne_z-09"};

AnsiString Upper(const AnsiString& s) {
    AnsiString out;
    for (const char c : s)
        out += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    return out;
}

struct Connection {
    TSession Session;
    // What the line must hold: the client's bytes since the last answer, CR bytes left out.
    AnsiString Expected;
};

void Reopen(Connection& c) {
    c.Session.Line.clear();
    c.Expected.clear();
}

// Tail: " : USERID : ", the system and " : " and the user, both upper-cased.
void Take(Connection& c, char byte, const AnsiString& system, const AnsiString& user,
          const AnsiString& tail) {
    const std::size_t before = c.Session.Line.size();
    const TLineAction action = TIdentd::TakeByte(c.Session.Line, byte);
    switch (action) {
    case TLineAction::Answer: {
        FUZZ_CHECK(byte == '\n');
        // The client's own bytes, and only them: nothing of the other connections.
        FUZZ_CHECK(c.Session.Line == c.Expected);
        const AnsiString reply = TIdentd::ReplyText(c.Session.Line, system, user);
        FUZZ_CHECK(reply == c.Expected + tail);
        // SendLine adds the CR LF: one inside would split the reply.
        FUZZ_CHECK(reply.find_first_of("\r\n") == AnsiString::npos);
        // Answer empties the line after the reply.
        Reopen(c);
        return;
    }
    case TLineAction::Close:
        FUZZ_CHECK(byte != '\n' && byte != '\r');
        FUZZ_CHECK(before == kBound);
        FUZZ_CHECK(c.Session.Line.size() == before);
        // The server drops the connection; the next bytes come from a new client.
        Reopen(c);
        return;
    case TLineAction::None:
        FUZZ_CHECK(byte != '\n');
        FUZZ_CHECK(c.Session.Line.size() <= kBound);
        if (byte == '\r') {
            FUZZ_CHECK(c.Session.Line.size() == before);
        } else {
            c.Expected += byte;
            FUZZ_CHECK(c.Session.Line.size() == before + 1);
            FUZZ_CHECK(c.Session.Line.back() == byte);
        }
        return;
    }
    FUZZ_CHECK(!"unknown action");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const AnsiString system = kSystems[data[0] & 3];
    const AnsiString user = kUsers[(data[0] >> 2) & 3];
    const AnsiString tail = " : USERID : " + Upper(system) + " : " + Upper(user);
    std::array<Connection, kConnections> connections;
    std::size_t at = 1;
    while (at + 2 <= size) {
        const std::uint8_t selector = data[at];
        std::size_t length = data[at + 1];
        at += 2;
        Connection& c = connections[selector % kConnections];
        if (selector & 0x80)
            Reopen(c); // the unfinished line goes without an answer
        length = std::min(length, size - at);
        for (std::size_t i = 0; i < length; ++i)
            Take(c, static_cast<char>(data[at + i]), system, user, tail);
        at += length;
    }
    return 0;
}
