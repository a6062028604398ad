#pragma once
// The five connection settings and their per-user store; QtCore only, so that the watch
// without a window reads the same values.

#include "platform/sysutils.h"

#include <cstdint>
#include <optional>

namespace corvane {

// The values for the whole run. Only LoadSettings and the dialog's OK write them; Start reads.
extern AnsiString Server;
extern std::uint16_t Port;
extern AnsiString UserName;
extern AnsiString RealName;
extern AnsiString NickName;
// Desktop notifications of splits and losses; stored as the dword "Notify", 1 or 0.
extern bool Notify;
// The IRC link is TLS ("TLS", a dword, 0 when missing).
extern bool Tls;

// The host name Start uses until a stored value is loaded, and the default the store writes.
extern const char* const DefaultServer;
// The key of the values, from the root of the current user's part of the store.
extern const char* const SettingsKey;

// Whether a name can go into an IRC line as it is: no CR, LF or NUL, which would end the line
// and start another of the text's own.
bool IsSendableName(const AnsiString& Name);
// "'NickName' may not hold CR, LF or NUL", for the value's name or the option given.
AnsiString UnsendableNameText(const AnsiString& What);

// Writes every missing default into the store, then reads the values. Raises
// ERegistryException, also when a name holds CR, LF or NUL.
void LoadSettings();
// The fingerprint trusted for a certificate that fails the check, kept under the key
// Certificates by "<host>:<port>"; empty when none, or when the store cannot be read.
AnsiString TrustedCertificate(const AnsiString& HostPort);
// Keeps Fingerprint (hex) as the trusted one for "<host>:<port>". Raises ERegistryException.
void TrustCertificate(const AnsiString& HostPort, const AnsiString& Fingerprint);

// Writes the values into the store, all or none. Raises ERegistryException: "Failed to set
// data for 'Server'" when the store cannot be written.
void SaveSettings();

// A port typed by a person (the settings dialog, the command line), by the number rules of the
// Port value but checked instead of cut to 16 bits: Field, as the message names it, takes
// Lowest to 65535. Raises EConvertError: "'%s' is not a valid integer value" for no number,
// "<Field> must be a number from <Lowest> to 65535" outside the range. A stored Port keeps
// its low 16 bits, so no existing store changes meaning.
std::uint16_t PortFromText(const AnsiString& Text, const AnsiString& Field, int Lowest = 1);

// The main window's place and size, kept from one run to the next: its own values in the
// store, written only when the window closes, never given defaults.
struct TWindowPlace {
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
};
// The stored place, or none when a value is missing or of another kind.
std::optional<TWindowPlace> LoadWindowPlace();
// Raises ERegistryException as SaveSettings does.
void SaveWindowPlace(const TWindowPlace& Place);

} // namespace corvane
