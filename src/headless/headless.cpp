#include "headless.h"

#include "core/watch_hub.h"
#include "history/history.h"
#include "hooks.h"
#include "ident/uIdentd.h"
#include "map_print.h"
#include "metrics/load/served.h"
#include "net/socket.h"
#include "notify/alerts.h"
#include "notify/notifier.h"
#include "platform/registry.h"
#include "platform/report.h"
#include "platform/visible.h"
#include "settings/settings_store.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimeZone>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace corvane {

AnsiString JsonString(const AnsiString& Bytes) {
    // Invalid UTF-8 becomes U+FFFD: a JSON text is Unicode.
    const QByteArray utf8 = ToQ(Bytes).toUtf8();
    AnsiString out = "\"";
    for (const char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

AnsiString HexBytes(const AnsiString& Bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    AnsiString out;
    out.reserve(Bytes.size() * 2);
    for (const char c : Bytes) {
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 0xf];
    }
    return out;
}

const char* KindName(TLineKind Kind) {
    switch (Kind) {
    case TLineKind::Split:
        return "split";
    case TLineKind::Pong:
        return "pong";
    case TLineKind::Ident:
        return "ident";
    case TLineKind::Over:
        return "over";
    case TLineKind::Network:
        return "network";
    case TLineKind::Server:
        return "server";
    case TLineKind::Link:
        return "link";
    case TLineKind::Error:
        break;
    }
    return "error";
}

THeadlessOutput::THeadlessOutput(bool Json, bool Quiet, int Out, int Err)
    : FJson(Json), FQuiet(Quiet), FOut(Out, [this](unsigned long n) { return Notice(n); }),
      FErr(Err, [this](unsigned long n) { return Notice(n); }) {}

AnsiString THeadlessOutput::DroppedText(unsigned long Dropped) {
    return "Output not read in time: " + std::to_string(Dropped) + " lines dropped";
}

AnsiString THeadlessOutput::Notice(unsigned long Dropped) {
    const AnsiString time = Now();
    const AnsiString text = DroppedText(Dropped);
    if (!FJson)
        return time + " " + text + "\n";
    return "{\"time\": \"" + time + "\", \"kind\": \"dropped\", \"text\": " + JsonString(text) +
           ", \"count\": " + std::to_string(Dropped) + "}\n";
}

const AnsiString& THeadlessOutput::Now() {
    const std::int64_t ms = QDateTime::currentMSecsSinceEpoch();
    const std::int64_t second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    if (second == FSecond)
        return FTime;
    if (second >= FOffsetUntil || second < FSecond) {
        // A zone file look-up: once a minute, or at the zone's next change if sooner.
        const QDateTime now = QDateTime::fromSecsSinceEpoch(second);
        FOffset = now.offsetFromUtc();
        FOffsetUntil = second + 60;
        const QTimeZone zone = QTimeZone::systemTimeZone();
        const QTimeZone::OffsetData next = zone.nextTransition(now);
        if (next.atUtc.isValid())
            FOffsetUntil = std::min<std::int64_t>(FOffsetUntil, next.atUtc.toSecsSinceEpoch());
    }
    // The civil date of the local second (days from 1970-01-01, proleptic Gregorian).
    const std::int64_t local = second + FOffset;
    std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    const std::int64_t secs = local - days * 86400;
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2);
    const int minutes = (FOffset < 0 ? -FOffset : FOffset) / 60;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld%c%02d:%02d",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60),
                  FOffset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    FSecond = second;
    FTime = buf;
    return FTime;
}

AnsiString THeadlessOutput::TextForm(const QString& Time, const AnsiString& Text) {
    AnsiString out = FromQ(Time) + " ";
    // A terminal acts on controls: peer text must not clear it or move its cursor.
    AppendVisibleControls(out, Text);
    return out;
}

AnsiString THeadlessOutput::JsonForm(const QString& Time, const char* Kind, const AnsiString& Text,
                                     const AnsiString* Server, const AnsiString& Extra) {
    AnsiString out = "{\"time\": " + JsonString(FromQ(Time)) + ", \"kind\": \"" + Kind +
                     "\", \"text\": " + JsonString(Text);
    if (Server) {
        out += ", \"server\": " + JsonString(*Server);
        // A JSON text is Unicode: the exact bytes of a name that is not UTF-8 beside it.
        if (!IsValidUtf8(*Server))
            out += ", \"server_hex\": \"" + HexBytes(*Server) + "\"";
    }
    return out + Extra + "}";
}

AnsiString THeadlessOutput::JsonNumbers(const TWatchLine& Line) {
    const TWatchLineMore& m = *Line.More;
    AnsiString out;
    if (m.Seconds)
        out += ", \"duration_s\": " + IntToStr(*m.Seconds);
    if (m.MinSeconds && m.MaxSeconds) {
        // Both hold at a blind end too (the upper from the answers around the blind time),
        // though the text says only the lower.
        out += ", \"duration_min_s\": " + IntToStr(*m.MinSeconds);
        out += ", \"duration_max_s\": " + IntToStr(*m.MaxSeconds);
    }
    if (m.Count)
        out += ", \"count\": " + IntToStr(*m.Count);
    if (Line.What == TEvent::Blind)
        out += ", \"blind_s\": " + IntToStr(m.Number);
    // Where the tree is known: the part of the network a split left with.
    if (!m.Root.empty())
        out += ", \"root\": " + JsonString(m.Root);
    if (!m.Uplink.empty())
        out += ", \"uplink\": " + JsonString(m.Uplink);
    if (m.Behind)
        out += ", \"behind\": " + IntToStr(*m.Behind);
    if (m.Users)
        out += ", \"users\": " + IntToStr(*m.Users);
    return out;
}

void THeadlessOutput::Write(TOutputQueue& To, const char* Kind, const AnsiString& Text,
                            const AnsiString* Server, const AnsiString& Extra) {
    AnsiString line;
    if (FJson) {
        line = JsonForm(ToQ(Now()), Kind, Text, Server, Extra);
    } else {
        // TextForm's line, built in place: this runs for every line of a long listing.
        const AnsiString& time = Now();
        line.reserve(time.size() + Text.size() + 2);
        line += time;
        line += ' ';
        AppendVisibleControls(line, Text);
    }
    line += '\n';
    To.Append(line);
}

void THeadlessOutput::Line(const TWatchLine& Line) {
    const AnsiString* server =
        Line.What == TEvent::SplitFound || !Line.Server.empty() ? &Line.Server : nullptr;
    const AnsiString numbers = FJson ? JsonNumbers(Line) : AnsiString();
    // A server name reads as no other in the text; the JSON form carries it exactly.
    if (FJson || IsPrintableAscii(Line.Server))
        Write(FOut, KindName(Line.Kind), Line.Text, server, numbers);
    else
        Write(FOut, KindName(Line.Kind), Line.ShownText(), server, numbers);
}

void THeadlessOutput::Hook(const AnsiString& Server, const AnsiString& Text) {
    // The text form says whose line it is, in a form no other name has; the object has the
    // server of its own.
    Write(FErr, "hook", FJson ? Text : "hook for " + VisibleName(Server) + ": " + Text, &Server);
}

void THeadlessOutput::Status(const AnsiString& Text) {
    if (!FQuiet && !Text.empty())
        Write(FErr, "status", Text, nullptr);
}

void THeadlessOutput::Error(const AnsiString& Text) {
    if (FJson) {
        Write(FErr, "error", Text, nullptr);
        return;
    }
    // The boxes break their lines at CR or LF; here an error stays one line, and a CR would
    // make a terminal write the rest over its start.
    Write(FErr, "error", OneLine(Text), nullptr);
}

void THeadlessOutput::Usage(const AnsiString& Text) {
    if (FJson) {
        Write(FErr, "error", Text, nullptr);
        return;
    }
    AnsiString line = "corvane: ";
    AppendVisibleControls(line, OneLine(Text));
    line += '\n';
    FErr.Append(line);
}

namespace {

// SIGINT and SIGTERM reach the event loop through a pipe: a handler may do no more.
int gSignalPipe[2] = {-1, -1};

extern "C" void OnSignal(int) {
    const char byte = 1;
    const int saved = errno;
    [[maybe_unused]] const auto n = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

bool CatchSignals() {
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

// A port as the settings dialog checks it, Lowest to 65535; false after its message.
bool TakePort(THeadlessOutput& Out, const std::optional<AnsiString>& Text, const AnsiString& Option,
              int Lowest, std::uint16_t& To) {
    if (!Text)
        return true;
    try {
        To = PortFromText(*Text, Option, Lowest);
        return true;
    } catch (const EConvertError& e) {
        Out.Usage(e.Message() + ".");
        return false;
    }
}

} // namespace

QList<std::pair<QString, QString>> HookEnvironment(const TWatchLine& E) {
    QList<std::pair<QString, QString>> env;
    // The local time with its offset, as the output writes times.
    const auto at = [](TWallTime t) {
        const qint64 ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
        const int offset = QDateTime::fromMSecsSinceEpoch(ms).offsetFromUtc();
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, offset).toString(Qt::ISODate);
    };
    if (!E.NetworkName.empty())
        env.append({QStringLiteral("CORVANE_NETWORK_NAME"), ToQ(E.NetworkName)});
    if (E.Times.LastSeenAt)
        env.append({QStringLiteral("CORVANE_LAST_SEEN_AT"), at(*E.Times.LastSeenAt)});
    if (E.Times.FoundAt)
        env.append({QStringLiteral("CORVANE_FOUND_AT"), at(*E.Times.FoundAt)});
    return env;
}

void BindOutput(TWatchHub& Hub, THeadlessOutput& Out, THookRunner* Hooks,
                const AnsiString& Network) {
    Hub.Subscribe({.Event = [&Out](const TWatchLine& E) { Out.Line(E); },
                   .Status = [&Out](const AnsiString& Text, bool) { Out.Status(Text); }});
    if (Hooks)
        Hub.Subscribe({.Event = [&Out, Hooks, Network](const TWatchLine& E) {
            if (E.What == TEvent::SplitFound)
                Hooks->Run(E.Server, ToQ(Out.Now()), Network, HookEnvironment(E));
        }});
}

TStringList CertificateLines(const TWatch::TCertificate& Cert, const AnsiString& Given) {
    // A terminal or the journal shows one fact a line; the hint names the option that helps.
    TStringList lines{"The certificate of " + Cert.Key +
                      (Cert.Changed ? " has changed since it was trusted" : " cannot be verified")};
    bool named = false;
    for (const std::string& r : Cert.Reasons) {
        lines.push_back("Reason: " + r);
        named = named || r.starts_with("issued for ");
    }
    if (!named && !Cert.Names.empty())
        lines.push_back("Issued for: " + Cert.Names);
    if (!Given.empty() && Given != Cert.Fingerprint)
        lines.push_back("--trust-fingerprint " + ws::ShownFingerprint(Given) +
                        " is not this certificate's");
    lines.push_back("SHA-256 fingerprint: " + ws::ShownFingerprint(Cert.Fingerprint));
    lines.push_back("Run again with --trust-fingerprint " + Cert.Fingerprint +
                    " to trust it for this run");
    return lines;
}

int RunHeadless(const TCommandLine& Line, int argc, char** argv) {
    QCoreApplication app(argc, argv);
    THeadlessOutput out(Line.Json, Line.Quiet);
    SetApplicationTitle("xCorvane 1.0a");
    // A report the window shows in a box goes to standard error.
    SetMessageDisplay([&out](const AnsiString&, const AnsiString& text) { out.Error(text); });

    std::uint16_t port = 0;
    std::uint16_t identPort = 113;
    // 0 as the ident port is any free one.
    if (!TakePort(out, Line.PortText, "--port", 1, port) ||
        !TakePort(out, Line.IdentPortText, "--ident-port", 0, identPort))
        return 2;
    for (const auto& [option, value] :
         {std::pair{"--server", &Line.Server}, std::pair{"--nick", &Line.NickName},
          std::pair{"--user", &Line.UserName}, std::pair{"--real", &Line.RealName}}) {
        if (*value && !IsSendableName(**value)) {
            out.Usage(UnsendableNameText(option) + ".");
            return 2;
        }
    }
    QStringList hookCommand;
    if (Line.OnSplit) {
        if (!SplitWords(*Line.OnSplit, hookCommand)) {
            out.Usage("--on-split: a quote is not closed.");
            return 2;
        }
        if (hookCommand.isEmpty()) {
            out.Usage("--on-split needs a command.");
            return 2;
        }
        // Now rather than at the first split, which may come hours later.
        const AnsiString problem = HookProgramProblem(hookCommand.front());
        if (!problem.empty()) {
            out.Usage("--on-split: " + problem + ".");
            return 2;
        }
    }
    std::string trusted;
    if (Line.TrustFingerprint) {
        trusted = ws::NormalFingerprint(*Line.TrustFingerprint);
        if (trusted.empty()) {
            out.Usage("--trust-fingerprint: '" + *Line.TrustFingerprint +
                      "' is no SHA-256 fingerprint.");
            return 2;
        }
    }
    std::optional<TListenAddress> metricsAt;
    if (Line.MetricsText) {
        try {
            metricsAt = ParseListenAddress(*Line.MetricsText);
        } catch (const EMetricsError& e) {
            out.Error("--metrics: " + e.Message() + ".");
            return 2;
        }
    }
    if (!SocketStartup()) {
        out.Error("Sockets cannot be used.");
        return 1;
    }
    if (Line.SettingsFile)
        TRegistry::SetStoreFile(*Line.SettingsFile);
    try {
        LoadSettings();
    } catch (const Exception& e) {
        // The message and its cause, on one line: a class name and an address tell a user of
        // the terminal or the journal nothing.
        ShowException(e);
        return 1;
    }
    // The store's values under the command line's, for the whole run: the store is not read
    // again while the watch runs.
    TWatchSettings settings{Server, Port, UserName, RealName, NickName, Tls, {}};
    if (Line.Server)
        settings.Server = *Line.Server;
    if (Line.PortText)
        settings.Port = port;
    if (Line.UserName)
        settings.UserName = *Line.UserName;
    if (Line.RealName)
        settings.RealName = *Line.RealName;
    if (Line.NickName)
        settings.NickName = *Line.NickName;
    if (Line.Tls)
        settings.Tls = true;
    if (settings.Tls)
        settings.TrustedFingerprint =
            TrustedCertificate(settings.Server + ":" + IntToStr(settings.Port));

    std::unique_ptr<THookRunner> hooks;
    if (!hookCommand.isEmpty())
        hooks = std::make_unique<THookRunner>(hookCommand,
                                              [&out](const AnsiString& t) { out.Error(t); });
    if (hooks) {
        hooks->VisibleNames = !Line.Json;
        hooks->OnOutput = [&out](const AnsiString& Server, const AnsiString& Text) {
            out.Hook(Server, Text);
        };
    }
    const AnsiString& network = settings.Server;

    // Listening before the watch starts: a port in use ends the start, as a bad option does,
    // rather than leave a watch nobody can scrape.
    std::unique_ptr<TMetricsServer> metrics;
    if (metricsAt) {
        const AnsiString address = settings.Server + ":" + IntToStr(settings.Port);
        try {
            metrics = ServeMetrics(*metricsAt, address, address);
        } catch (const EMetricsError& e) {
            out.Error("--metrics: " + e.Message() + ".");
            return 2;
        }
        out.Status("Metrics at http://" + ListenText(metrics->Address()) + "/metrics");
    }

    // Before the watch: it is written to until the watch has ended.
    std::unique_ptr<THistory> history;
    if (!Line.NoHistory) {
        history = std::make_unique<THistory>(THistory::DefaultPath());
        history->OnReport = [&out](const AnsiString& Text) { out.Line(TWatchLine::Report(Text)); };
    }

    TWatch watch;
    watch.Identd1->SetPort(identPort);
    watch.TrustOnce = trusted;
    if (history)
        history->OnLeft = [&watch](std::vector<TLeftSplit> Splits) {
            watch.Inherit(std::move(Splits));
        };
    TWatchHub hub(watch);
    // Desktop notifications as the window gives them, where a session bus has the service.
    TNotifier notifier;
    TAlerts alerts(watch, [&notifier](const QString& Summary, const QString& Body) {
        notifier.Send(Summary, Body);
    });
    alerts.Wanted = [notify = Notify] { return notify; };
    bool mapped = false;
    if (Line.Map) {
        // The first listing compared is the map's; the watch ends with it, once the listing's
        // own notification is over.
        hub.Subscribe({.Status = [&out](const AnsiString& Text, bool) { out.Status(Text); },
                       .StateChanged =
                           [&] {
                               if (mapped || !hub.Running() || !PrintMap(watch, Line.Json))
                                   return;
                               mapped = true;
                               QTimer::singleShot(0, &app, [&hub] {
                                   Guarded([&hub] {
                                       hub.Stop();
                                       QCoreApplication::exit(0);
                                   });
                               });
                           }});
    } else {
        BindOutput(hub, out, hooks.get(), network);
        if (history)
            hub.Subscribe(history->Listener());
        hub.Subscribe(alerts.Listener());
        if (metrics)
            hub.Subscribe(metrics->Listener(watch));
    }

    if (!CatchSignals()) {
        out.Error("Signals cannot be caught.");
        return 1;
    }
    QSocketNotifier signalNotifier(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        Guarded([&] {
            char buf[16];
            while (::read(gSignalPipe[0], buf, sizeof buf) > 0) {
            }
            // As Stop: the session closes its socket and sends nothing more.
            hub.Stop();
            QCoreApplication::quit();
        });
    });

    // A watch that stops by itself ends the program; a nick the server refuses would be
    // refused again, so a service manager must not start it anew (2, as for bad options).
    // A TLS setting that does not fit the port is as much a wrong setting as that nick.
    hub.Subscribe(
        {.Failed = [&out, &watch, &trusted](const AnsiString& Message, TStopReason Reason) {
            if (Reason == TStopReason::Certificate) {
                for (const AnsiString& l : CertificateLines(watch.PendingCertificate(), trusted))
                    out.Error(l);
            } else if (Reason == TStopReason::TlsMismatch) {
                out.Error(Message);
            } else {
                ShowException(Exception(Message));
            }
            QCoreApplication::exit(
                Reason == TStopReason::NickRefused || Reason == TStopReason::TlsMismatch ? 2 : 1);
        }});

    try {
        hub.Start(settings);
    } catch (const Exception& e) {
        ShowException(e);
        return 1;
    }
    return QCoreApplication::exec();
}

} // namespace corvane
