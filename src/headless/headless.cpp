#include "headless.h"

#include "history/history.h"
#include "hooks.h"
#include "ident/uIdentd.h"
#include "net/socket.h"
#include "notify/alerts.h"
#include "notify/notifier.h"
#include "platform/report.h"
#include "settings/settings_store.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace corvane {

QString IsoTime(const QDateTime& Time) {
    const int offset = Time.offsetFromUtc();
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    return Time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           QString::asprintf("%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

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

THeadlessOutput::THeadlessOutput(bool Json, bool Quiet, std::FILE* Out, std::FILE* Err)
    : FJson(Json), FQuiet(Quiet), FOut(Out), FErr(Err) {}

AnsiString THeadlessOutput::TextForm(const QString& Time, const AnsiString& Text) {
    return FromQ(Time) + " " + Text;
}

AnsiString THeadlessOutput::JsonForm(const QString& Time, const char* Kind, const AnsiString& Text,
                                     const AnsiString* Server, const AnsiString& Extra) {
    AnsiString out = "{\"time\": " + JsonString(FromQ(Time)) + ", \"kind\": \"" + Kind +
                     "\", \"text\": " + JsonString(Text);
    if (Server)
        out += ", \"server\": " + JsonString(*Server);
    return out + Extra + "}";
}

AnsiString THeadlessOutput::JsonNumbers(const TWatchLine& Line) {
    AnsiString out;
    if (Line.Seconds)
        out += ", \"duration_s\": " + IntToStr(*Line.Seconds);
    if (Line.Count)
        out += ", \"count\": " + IntToStr(*Line.Count);
    return out;
}

void THeadlessOutput::Write(std::FILE* To, const char* Kind, const AnsiString& Text,
                            const AnsiString* Server, const AnsiString& Extra) {
    const QString time = IsoTime(QDateTime::currentDateTime());
    AnsiString line = FJson ? JsonForm(time, Kind, Text, Server, Extra) : TextForm(time, Text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), To);
    std::fflush(To);
}

void THeadlessOutput::Line(const TWatchLine& Line) {
    Write(FOut, KindName(Line.Kind), Line.Text,
          Line.Kind == TLineKind::Split || !Line.Server.empty() ? &Line.Server : nullptr,
          JsonNumbers(Line));
}

void THeadlessOutput::Hook(const AnsiString& Server, const AnsiString& Text) {
    // The text form says whose line it is; the object has the server of its own.
    Write(FErr, "hook", FJson ? Text : "hook for " + Server + ": " + Text, &Server);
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
bool TakePort(const std::optional<AnsiString>& Text, const AnsiString& Option, int Lowest,
              std::uint16_t& To) {
    if (!Text)
        return true;
    try {
        To = PortFromText(*Text, Option, Lowest);
        return true;
    } catch (const EConvertError& e) {
        ShowException(e);
        return false;
    }
}

} // namespace

int RunHeadless(const TCommandLine& Line, int argc, char** argv) {
    QCoreApplication app(argc, argv);
    THeadlessOutput out(Line.Json, Line.Quiet);
    SetApplicationTitle("xCorvane 1.0a");
    // A report the window shows in a box goes to standard error.
    SetMessageDisplay([&out](const AnsiString&, const AnsiString& text) { out.Error(text); });

    std::uint16_t port = 0;
    std::uint16_t identPort = 113;
    // 0 as the ident port is any free one.
    if (!TakePort(Line.PortText, "--port", 1, port) ||
        !TakePort(Line.IdentPortText, "--ident-port", 0, identPort))
        return 2;
    QStringList hookCommand;
    if (Line.OnSplit) {
        if (!SplitWords(*Line.OnSplit, hookCommand)) {
            out.Error("--on-split: a quote is not closed.");
            return 2;
        }
        if (hookCommand.isEmpty()) {
            out.Error("--on-split needs a command.");
            return 2;
        }
        // Now rather than at the first split, which may come hours later.
        const AnsiString problem = HookProgramProblem(hookCommand.front());
        if (!problem.empty()) {
            out.Error("--on-split: " + problem + ".");
            return 2;
        }
    }
    std::string trusted;
    if (Line.TrustFingerprint) {
        trusted = ws::NormalFingerprint(*Line.TrustFingerprint);
        if (trusted.empty()) {
            out.Error("--trust-fingerprint: '" + *Line.TrustFingerprint +
                      "' is no SHA-256 fingerprint.");
            return 2;
        }
    }
    if (!SocketStartup()) {
        out.Error("Sockets cannot be used.");
        return 1;
    }
    struct TShutdown {
        ~TShutdown() { SocketShutdown(); }
    } shutdown;
    try {
        LoadSettings();
    } catch (const Exception& e) {
        // The message and its cause, on one line: a class name and an address tell a user of
        // the terminal or the journal nothing.
        ShowException(e);
        return 1;
    }
    if (Line.Server)
        Server = *Line.Server;
    if (Line.PortText)
        Port = port;
    if (Line.UserName)
        UserName = *Line.UserName;
    if (Line.RealName)
        RealName = *Line.RealName;
    if (Line.NickName)
        NickName = *Line.NickName;
    if (Line.Tls)
        Tls = true;

    std::unique_ptr<THookRunner> hooks;
    if (!hookCommand.isEmpty())
        hooks = std::make_unique<THookRunner>(hookCommand,
                                              [&out](const AnsiString& t) { out.Error(t); });
    if (hooks)
        hooks->OnOutput = [&out](const AnsiString& Server, const AnsiString& Text) {
            out.Hook(Server, Text);
        };
    const AnsiString network = Server;

    // Before the watch: it is written to until the watch has ended.
    std::unique_ptr<THistory> history;
    if (!Line.NoHistory) {
        history = std::make_unique<THistory>(THistory::DefaultPath());
        history->OnReport = [&out](const AnsiString& Text) {
            out.Line(TWatchLine{TLineKind::Error, Text, {}, false});
        };
    }

    TWatch watch;
    watch.Identd1->SetPort(identPort);
    watch.TrustOnce = trusted;
    watch.OnStatus = [&out](const AnsiString& Text, bool) { out.Status(Text); };
    watch.OnLine = [&](const TWatchLine& l) {
        out.Line(l);
        if (history)
            history->Line(l);
        if (hooks && l.Kind == TLineKind::Split)
            hooks->Run(l.Server, IsoTime(QDateTime::currentDateTime()), network);
    };

    // Desktop notifications as the window gives them, where a session bus has the service.
    TNotifier notifier;
    TAlerts alerts(watch, [&notifier](const QString& Summary, const QString& Body) {
        notifier.Send(Summary, Body);
    });
    watch.OnAnswer = [&alerts](const std::vector<TWatchLine>& Lines) { alerts.Answer(Lines); };
    watch.OnConnection = [&alerts](bool Lost) { alerts.Connection(Lost); };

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
            watch.Stop();
            if (history)
                history->Stopped();
            QCoreApplication::quit();
        });
    });

    // A watch that stops by itself ends the program; a nick the server refuses would be
    // refused again, so a service manager must not start it anew (2, as for bad options).
    watch.OnFailed = [&history](const AnsiString& Message, TStopReason Reason) {
        if (history)
            history->Stopped();
        ShowException(Exception(Message));
        QCoreApplication::exit(Reason == TStopReason::NickRefused ? 2 : 1);
    };

    if (history)
        history->Started(network);
    try {
        watch.Start();
    } catch (const Exception& e) {
        if (history)
            history->Stopped();
        ShowException(e);
        return 1;
    }
    return QCoreApplication::exec();
}

} // namespace corvane
