/*
 * Keeps the connection settings in globals and fills them from the registry. LoadSettings first
 * writes a default for each missing value, then reads all five back, so a first run leaves a
 * complete key. Until then the globals hold the same defaults.
 */
#include "settings_store.h"

#include "platform/registry.h"

namespace corvane {

const char* const DefaultServer = "irc.oftc.net";
const char* const SettingsKey = "\\Software\\Corvane\\";
AnsiString Server = DefaultServer;
std::uint16_t Port = 6668;
AnsiString UserName = "Pelmor";
AnsiString RealName = "Pelmor";
AnsiString NickName = "Pelmor";

namespace {

const char* const DefaultName = "Pelmor";
const std::int32_t DefaultPort = 6668;

} // namespace

void LoadSettings() {
    TRegistry reg;
    // Not tested on purpose: a key that cannot be opened shows at the first value operation.
    reg.OpenKey(SettingsKey, true);
    // Only absence is tested: a value that exists but is empty is kept and read back as it is.
    if (!reg.ValueExists("Server"))
        reg.WriteString("Server", DefaultServer);
    if (!reg.ValueExists("RealName"))
        reg.WriteString("RealName", DefaultName);
    if (!reg.ValueExists("UserName"))
        reg.WriteString("UserName", DefaultName);
    if (!reg.ValueExists("NickName"))
        reg.WriteString("NickName", DefaultName);
    if (!reg.ValueExists("Port"))
        reg.WriteInteger("Port", DefaultPort);
    Server = reg.ReadString("Server");
    RealName = reg.ReadString("RealName");
    UserName = reg.ReadString("UserName");
    NickName = reg.ReadString("NickName");
    Port = static_cast<std::uint16_t>(reg.ReadInteger("Port"));
    reg.CloseKey();
}

} // namespace corvane
