#include "settings_store.h"

#include "platform/registry.h"

#include <utility>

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

bool IsSendableName(const AnsiString& Name) {
    return Name.find_first_of(AnsiString("\r\n\0", 3)) == AnsiString::npos;
}

AnsiString UnsendableNameText(const AnsiString& What) {
    return "'" + What + "' may not hold CR, LF or NUL";
}

void LoadSettings() {
    TRegistry reg;
    // Not tested on purpose: a key that cannot be opened shows at the first value operation.
    reg.OpenKey(SettingsKey, true);
    // Which defaults are missing is seen under the lock of their write, so that an instance
    // starting or saving at the same time never gets part of its values replaced.
    reg.BeginUpdate();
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
    reg.EndUpdate();
    Server = reg.ReadString("Server");
    RealName = reg.ReadString("RealName");
    UserName = reg.ReadString("UserName");
    NickName = reg.ReadString("NickName");
    Port = static_cast<std::uint16_t>(reg.ReadInteger("Port"));
    reg.CloseKey();
    for (const auto& [name, value] : {std::pair<const char*, const AnsiString&>{"Server", Server},
                                      {"RealName", RealName},
                                      {"UserName", UserName},
                                      {"NickName", NickName}}) {
        if (!IsSendableName(value))
            throw ERegistryException(UnsendableNameText(name));
    }
}

void SaveSettings() {
    TRegistry reg;
    // The outcome is not tested, as at the load: a key that cannot be opened fails the writes.
    reg.OpenKey(SettingsKey, true);
    // One locked change for all five: two instances saving at once leave the whole set of one.
    reg.BeginUpdate();
    reg.WriteString("Server", Server);
    reg.WriteString("RealName", RealName);
    reg.WriteString("UserName", UserName);
    reg.WriteString("NickName", NickName);
    reg.WriteInteger("Port", Port);
    reg.EndUpdate();
    reg.CloseKey();
}

} // namespace corvane
