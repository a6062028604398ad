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

// The host name Start uses until a stored value is loaded, and the default the store writes.
extern const char* const DefaultServer;
// The key of the values, from the root of the current user's part of the store.
extern const char* const SettingsKey;

// Whether a name can go into an IRC line as it is: no CR, LF or NUL, which would end the line
// and start another of the text's own.
bool IsSendableName(const AnsiString& Name);
// "'NickName' may not hold CR, LF or NUL", for the value's name or the option given.
AnsiString UnsendableNameText(const AnsiString& What);

// Writes every missing default into the store, then reads the five values. Raises
// ERegistryException, also when a name holds CR, LF or NUL.
void LoadSettings();
// Writes the five values into the store, all or none. Raises ERegistryException: "Failed to set
// data for 'Server'" when the store cannot be written.
void SaveSettings();

} // namespace corvane
