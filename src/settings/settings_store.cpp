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
bool Notify = true;
bool Tls = false;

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
    if (!reg.ValueExists("Notify"))
        reg.WriteInteger("Notify", 1);
    if (!reg.ValueExists("TLS"))
        reg.WriteInteger("TLS", 0);
    reg.EndUpdate();
    Server = reg.ReadString("Server");
    RealName = reg.ReadString("RealName");
    UserName = reg.ReadString("UserName");
    NickName = reg.ReadString("NickName");
    Port = static_cast<std::uint16_t>(reg.ReadInteger("Port"));
    Notify = reg.ReadInteger("Notify") != 0;
    Tls = reg.ReadInteger("TLS") != 0;
    reg.CloseKey();
    for (const auto& [name, value] : {std::pair<const char*, const AnsiString&>{"Server", Server},
                                      {"RealName", RealName},
                                      {"UserName", UserName},
                                      {"NickName", NickName}}) {
        if (!IsSendableName(value))
            throw ERegistryException(UnsendableNameText(name));
    }
}

namespace {
AnsiString CertificatesKey() {
    return AnsiString(SettingsKey) + "Certificates\\";
}
} // namespace

AnsiString TrustedCertificate(const AnsiString& HostPort) {
    try {
        TRegistry reg;
        if (!reg.OpenKey(CertificatesKey(), false) || !reg.ValueExists(HostPort))
            return {};
        return reg.ReadString(HostPort);
    } catch (const Exception&) {
        // A store that cannot be read trusts nothing more than the check does.
        return {};
    }
}

void TrustCertificate(const AnsiString& HostPort, const AnsiString& Fingerprint) {
    TRegistry reg;
    reg.OpenKey(CertificatesKey(), true);
    reg.WriteString(HostPort, Fingerprint);
    reg.CloseKey();
}

void SaveSettings() {
    TRegistry reg;
    // The outcome is not tested, as at the load: a key that cannot be opened fails the writes.
    reg.OpenKey(SettingsKey, true);
    // One locked change for all: two instances saving at once leave the whole set of one.
    reg.BeginUpdate();
    reg.WriteString("Server", Server);
    reg.WriteString("RealName", RealName);
    reg.WriteString("UserName", UserName);
    reg.WriteString("NickName", NickName);
    reg.WriteInteger("Port", Port);
    reg.WriteInteger("Notify", Notify ? 1 : 0);
    reg.WriteInteger("TLS", Tls ? 1 : 0);
    reg.EndUpdate();
    reg.CloseKey();
}

std::uint16_t PortFromText(const AnsiString& Text, const AnsiString& Field, int Lowest) {
    const std::int32_t n = StrToInt(Text);
    if (n < Lowest || n > 65535)
        throw EConvertError(Field + " must be a number from " + IntToStr(Lowest) + " to 65535");
    return static_cast<std::uint16_t>(n);
}

namespace {
const char* const PlaceNames[] = {"WindowLeft", "WindowTop", "WindowWidth", "WindowHeight"};
} // namespace

std::optional<TWindowPlace> LoadWindowPlace() {
    try {
        TRegistry reg;
        if (!reg.OpenKey(SettingsKey, false))
            return std::nullopt;
        int values[4];
        for (int i = 0; i < 4; ++i) {
            if (!reg.ValueExists(PlaceNames[i]))
                return std::nullopt;
            values[i] = reg.ReadInteger(PlaceNames[i]);
        }
        return TWindowPlace{values[0], values[1], values[2], values[3]};
    } catch (const ERegistryException&) {
        // A place that cannot be read is no reason not to start: the window opens where it
        // was designed to.
        return std::nullopt;
    }
}

void SaveWindowPlace(const TWindowPlace& Place) {
    TRegistry reg;
    reg.OpenKey(SettingsKey, true);
    reg.BeginUpdate();
    const int values[] = {Place.Left, Place.Top, Place.Width, Place.Height};
    for (int i = 0; i < 4; ++i)
        reg.WriteInteger(PlaceNames[i], values[i]);
    reg.EndUpdate();
    reg.CloseKey();
}

} // namespace corvane
