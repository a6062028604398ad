/*
 * Gives the connection globals their starting values, which hold until something assigns them;
 * LoadSettings changes none of them, and ShowModal blocks in the dialog's own event loop until it
 * closes.
 */
#include "uSettings.h"

// Placeholder until the store and the dialog land.

namespace corvane {

const char* const DefaultServer = "irc.oftc.net";
AnsiString Server = DefaultServer;
std::uint16_t Port = 6668;
AnsiString UserName = "Pelmor";
AnsiString RealName = "Pelmor";
AnsiString NickName = "Pelmor";
TSettings* Settings = nullptr;

void LoadSettings() {}

TSettings::TSettings(QWidget* parent) : QDialog(parent) {}
int TSettings::ShowModal() { return exec(); }
void TSettings::FormCreate() {}
void TSettings::BitBtn1Click() {}
void TSettings::BitBtn2Click() {}

} // namespace corvane
