#pragma once
// The five connection settings and their per-user store; QtCore only, so that the watch
// without a window reads the same values.

#include "platform/sysutils.h"

#include <cstdint>

namespace corvane {

// The values for the whole run. Only LoadSettings and the dialog's OK write them; Start reads.
extern AnsiString Server;
extern std::uint16_t Port;
extern AnsiString UserName;
extern AnsiString RealName;
extern AnsiString NickName;
// The IRC link is TLS ("TLS", a dword, 0 when missing).
extern bool Tls;

// The host name Start uses until a stored value is loaded, and the default the store writes.
extern const char* const DefaultServer;
// The key of the values, from the root of the current user's part of the store.
extern const char* const SettingsKey;

// Writes every missing default into the store, then reads the five values. Raises
// ERegistryException.
void LoadSettings();
// The fingerprint trusted for a certificate that fails the check, kept under the key
// Certificates by "<host>:<port>"; empty when none.
AnsiString TrustedCertificate(const AnsiString& HostPort);
// Keeps Fingerprint (hex) as the trusted one for "<host>:<port>". Raises ERegistryException.
void TrustCertificate(const AnsiString& HostPort, const AnsiString& Fingerprint);

// Writes the five values into the store, all or none. Raises ERegistryException: "Failed to set
// data for 'Server'" when the store cannot be written.
void SaveSettings();

} // namespace corvane
