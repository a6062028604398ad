#pragma once
// The command line: the window by default, or the watch without one and its overrides.

#include "platform/sysutils.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace corvane {

struct TCommandLine {
    bool Help = false;
    bool Version = false;
    bool Headless = false;
    bool Json = false;
    bool Quiet = false;
    std::optional<AnsiString> Server;
    std::optional<AnsiString> PortText;
    std::optional<AnsiString> NickName;
    std::optional<AnsiString> UserName;
    std::optional<AnsiString> RealName;
    std::optional<AnsiString> IdentPortText;
    std::optional<QString> OnSplit;
    // Prints the history of splits (as text, or with Json or Csv) instead of watching.
    bool History = false;
    // Connects, takes one listing, prints the network's tree (or with Json in that form) and
    // ends.
    bool Map = false;
    bool Csv = false;
    // Keeps no history for this run.
    bool NoHistory = false;
    bool Tls = false;
    std::optional<AnsiString> TrustFingerprint;
    // Serves the metrics at "[ADDRESS:]PORT", as typed.
    std::optional<AnsiString> MetricsText;
    // The settings store to use instead of the default one, as an absolute path.
    std::optional<AnsiString> SettingsFile;
    QString HelpText;
    // Why the line cannot be used; empty when it can.
    QString Error;
};

// Arguments as the program got them, the program's name first. Needs no application object.
TCommandLine ParseCommandLine(const QStringList& Arguments);

// The program's name and version, as --version prints them.
QString VersionText();

} // namespace corvane
