/*
 * Turns the program's arguments into one TCommandLine and settles which options may stand
 * together. The options are declared and registered first, then the arguments are parsed and the
 * values copied out, and last the combinations are checked mode by mode: the map, the history,
 * then the window. The first problem found goes into Error and ends the work, so a caller has to
 * look at Error before it relies on the other fields. Ports, names, fingerprints and the metrics
 * address are not judged here: RunHeadless checks them with messages of its own.
 */
#include "cmdline.h"

#include "platform/report.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#ifndef CORVANE_VERSION
#error "CORVANE_VERSION comes from the build"
#endif

namespace corvane {

// The two literals are joined at compile time, so the build has to define CORVANE_VERSION as a
// quoted string: "2.0" would give "corvane 2.0".
QString VersionText() {
    return QStringLiteral("corvane " CORVANE_VERSION);
}

// Prints nothing and never ends the program: help and version come back as flags, for the caller
// to act on. Either flag also switches off the checks of combinations, so "--json --help" gives
// the help and not the complaint that --json needs --headless.
TCommandLine ParseCommandLine(const QStringList& Arguments) {
    QCoreApplication::setApplicationName(QStringLiteral("corvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CORVANE_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Watches the server links of an IRC network and reports net splits.\n"
        "Without --headless or --history it opens its window; the other options are for "
        "--headless."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays this help."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Displays the name and version."));
    // Names and help texts go through fromLatin1, so keep them to ASCII: a UTF-8 character in one
    // would show as several wrong ones.
    const auto flag = [](const char* name, const char* what) {
        return QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(what));
    };
    // The value name does more than fill in the help: a QCommandLineOption takes a value only when
    // its value name is not empty.
    const auto value = [](const char* name, const char* what, const char* valueName) {
        return QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(what),
                                  QString::fromLatin1(valueName));
    };
    const QCommandLineOption headless =
        flag("headless", "Watches with no window: list lines on standard output, status texts "
                         "and errors on standard error.");
    const QCommandLineOption json = flag("json", "One JSON object a line instead of text.");
    const QCommandLineOption quiet = flag("quiet", "Leaves out the status texts.");
    const QCommandLineOption server =
        value("server", "The IRC server for this run (the stored one is kept).", "host");
    const QCommandLineOption port = value("port", "Its port for this run.", "number");
    const QCommandLineOption nick = value("nick", "The nick name for this run.", "name");
    const QCommandLineOption user = value("user", "The user name for this run.", "name");
    const QCommandLineOption real = value("real", "The real name for this run.", "name");
    const QCommandLineOption identPort =
        value("ident-port", "The ident server's port for this run (113 otherwise).", "number");
    const QCommandLineOption onSplit =
        value("on-split",
              "Runs command for each split, without a shell, with the server's name as its last "
              "argument and CORVANE_SERVER, CORVANE_TIME, CORVANE_NETWORK, "
              "CORVANE_NETWORK_NAME, CORVANE_LAST_SEEN_AT, CORVANE_FOUND_AT in its environment.",
              "command");
    const QCommandLineOption tls = flag("tls", "Connects with TLS for this run.");
    const QCommandLineOption trustFingerprint =
        value("trust-fingerprint",
              "Accepts the server certificate of this SHA-256 fingerprint for this run, though "
              "it fails the check.",
              "hex");
    const QCommandLineOption history =
        flag("history", "Prints the splits kept in the history, newest first, and ends; needs "
                        "no display. With --json or --csv in that form.");
    const QCommandLineOption map =
        flag("map", "Connects, takes one listing, prints the network's tree of servers and "
                    "ends; needs no display. With --json as one JSON object.");
    const QCommandLineOption csv = flag("csv", "With --history: CSV (RFC 4180) instead of text.");
    const QCommandLineOption noHistory =
        flag("no-history", "Keeps no history of splits for this run.");
    const QCommandLineOption metrics =
        value("metrics",
              "Serves the watch's metrics for Prometheus at http://address:port/metrics "
              "(address 127.0.0.1 unless given; an IPv6 one in brackets).",
              "[address:]port");
    const QCommandLineOption settings =
        value("settings",
              "Reads and writes the settings in this file instead of "
              "$XDG_CONFIG_HOME/corvane/registry.reg: one file for each network watched.",
              "file");
    // An option left out here is unknown to the parser, and isSet() on it is false. The help lists
    // the options in this order. A new one also needs a decision in each of the lists of refused
    // options below.
    parser.addOptions({help,    version, headless, json,      quiet,   server,  port,
                       nick,    user,    real,     identPort, onSplit, tls,     trustFingerprint,
                       history, map,     csv,      noHistory, metrics, settings});

    // Filled before parsing, so that the help text is there even when Error is set.
    TCommandLine line;
    // The program's own name, whatever the file or the application object is called.
    line.HelpText = parser.helpText();
    // Qt puts the executable's name between "Usage: " (7 characters) and " [options]". For "Usage:
    // ./bin/abc [options]" nameEnd is 16, so the 9 characters from 7 on are replaced. A first line
    // of another shape, such as a translated one, stays as Qt made it.
    const qsizetype nameEnd = line.HelpText.indexOf(QStringLiteral(" [options]"));
    if (line.HelpText.startsWith(QStringLiteral("Usage: ")) && nameEnd > 0)
        line.HelpText.replace(7, nameEnd - 7, QStringLiteral("corvane"));
    // A line the parser cannot take says where the options are told.
    const QString helpHint = QStringLiteral("\nTry 'corvane --help'.");
    if (!parser.parse(Arguments)) {
        line.Error = parser.errorText() + helpHint;
        return line;
    }
    // No mode takes a bare word, so a value that lost its option, or a second word of an unquoted
    // --real, is refused rather than ignored.
    if (!parser.positionalArguments().isEmpty()) {
        line.Error =
            QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().front()) +
            helpHint;
        return line;
    }
    line.Help = parser.isSet(help);
    line.Version = parser.isSet(version);
    line.Headless = parser.isSet(headless);
    line.Json = parser.isSet(json);
    line.Quiet = parser.isSet(quiet);
    // An option not given leaves its field unset, which keeps the stored setting; one given with
    // an empty value sets an empty string. Of an option given twice, the last value counts.
    const auto take = [&](const QCommandLineOption& o, std::optional<AnsiString>& to) {
        if (parser.isSet(o))
            to = FromQ(parser.value(o));
    };
    take(server, line.Server);
    take(port, line.PortText);
    take(nick, line.NickName);
    take(user, line.UserName);
    take(real, line.RealName);
    take(identPort, line.IdentPortText);
    if (parser.isSet(onSplit))
        line.OnSplit = parser.value(onSplit);
    line.Tls = parser.isSet(tls);
    take(trustFingerprint, line.TrustFingerprint);
    line.History = parser.isSet(history);
    line.Map = parser.isSet(map);
    line.Csv = parser.isSet(csv);
    line.NoHistory = parser.isSet(noHistory);
    take(metrics, line.MetricsText);
    if (parser.isSet(settings)) {
        const QString file = parser.value(settings);
        // An empty name would otherwise resolve to the working folder itself.
        if (file.isEmpty()) {
            line.Error = QStringLiteral("--settings needs a file.");
            return line;
        }
        // Absolute now: the store is found the same way whatever the working folder becomes.
        line.SettingsFile = FromQ(QDir::cleanPath(QDir::current().absoluteFilePath(file)));
    }

    // Comes before the history's check, so "--map --history" is answered as a misuse of --map. The
    // early return also skips the last check, which is why --json, --server or --tls go with --map
    // without --headless being typed.
    if (line.Map && !line.Help && !line.Version) {
        for (const QCommandLineOption* o : {&history, &csv, &onSplit, &quiet, &metrics}) {
            if (parser.isSet(*o)) {
                line.Error =
                    QStringLiteral("--%1 cannot be used with --map.").arg(o->names().front());
                return line;
            }
        }
        // The map is taken by the watch with no window.
        line.Headless = true;
        line.NoHistory = true;
        return line;
    }
    // What would shape a watch is refused, since none runs; --json or --csv choose the form.
    // --headless is let through, as it changes nothing about printing.
    if (line.History && !line.Help && !line.Version) {
        for (const QCommandLineOption* o :
             {&quiet, &server, &port, &nick, &user, &real, &identPort, &onSplit, &noHistory, &tls,
              &trustFingerprint, &metrics, &settings}) {
            if (parser.isSet(*o)) {
                line.Error =
                    QStringLiteral("--%1 cannot be used with --history.").arg(o->names().front());
                return line;
            }
        }
        if (line.Json && line.Csv) {
            line.Error = QStringLiteral("--json and --csv cannot be used together.");
            return line;
        }
        return line;
    }
    // Both modes above have returned by now, so a --csv seen here stands without --history.
    if (line.Csv && !line.Help && !line.Version) {
        line.Error = QStringLiteral("--csv needs --history.");
        return line;
    }

    // What is left is the window, which takes its connection from the stored settings.
    // --no-history, --metrics and --settings are not in the list and so pass without --headless.
    if (!line.Headless && !line.Help && !line.Version) {
        for (const QCommandLineOption* o : {&json, &quiet, &server, &port, &nick, &user, &real,
                                            &identPort, &onSplit, &tls, &trustFingerprint}) {
            if (parser.isSet(*o)) {
                line.Error = QStringLiteral("--%1 needs --headless.").arg(o->names().front());
                return line;
            }
        }
    }
    return line;
}

} // namespace corvane
