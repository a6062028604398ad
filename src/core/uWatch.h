#pragma once
// The watch: the ident server and the link session of one run, the cycle timer, the detection
// and the reconnects. It shows nothing itself; its listeners (the main window, the headless
// output) are told each line for the message list and each status text.

#include "detector.h"
#include "line_queue.h"
#include "platform/classes.h"
#include "platform/sysutils.h"
#include "watch_line.h"
#include "watch_settings.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace corvane {

class TCorvane;
class TIdentd;
class TPortProbe;
class ECertificateError;

// Urgent: the text must reach the screen before the call returns (blocking calls follow).
using TStatusEvent = std::function<void(const AnsiString& Text, bool Urgent)>;

// Why the watch stopped by itself.
enum class TStopReason {
    ConnectFailed, // the first connect of a Start failed
    NickRefused,   // the server refuses the nick: a restart would fail the same way
    Certificate,   // the server's certificate fails the check: PendingCertificate() may be trusted
    TlsMismatch,   // Use TLS does not match the port: every attempt would fail the same way
};
using TFailedEvent = std::function<void(const AnsiString& Message, TStopReason Reason)>;

// What the watch is doing, for a view that shows it at any time.
struct TWatchState {
    bool Active = false; // started and not stopped
    AnsiString Server;   // as this run connects to it
    std::uint16_t Port = 0;
    // The network's name as its server gives it (005 NETWORK=), else "<host>:<port>".
    AnsiString Network;
    AnsiString Nick; // the nick of the last registration, or the one being tried
    // From the last listing of this run; none before the first.
    std::optional<std::size_t> Servers;
    std::optional<std::chrono::system_clock::time_point> Checked;
    // While waiting to connect again: the time still to wait.
    std::optional<std::chrono::milliseconds> ReconnectIn;
};

// What the watch asked its server and what came of it, and the ident queries it refused,
// counted over the watch's life.
struct TWatchTally {
    std::uint64_t LinksAsked = 0;
    std::uint64_t LinksAnswered = 0; // listings received whole
    std::uint64_t LinksRefused = 0;  // with "try again" (263) or for good
    std::uint64_t LusersAsked = 0;
    std::uint64_t LusersGivenUp = 0; // no count that can be read, in time or at all
    std::uint64_t Counts = 0;        // server counts (251) received
    std::size_t Listed = 0;          // names of the last listing
    int Counted = 0;                 // the last server count
    std::uint64_t IdentRefused = 0;  // queries answered with the ident server's error
};

class TWatch : public TObject {
public:
    TWatch();
    ~TWatch() override;

    TLineEvent OnLine;
    TStatusEvent OnStatus;
    // The watch has stopped by itself; the message is for a box. Told from the event loop,
    // never from inside a socket's notification.
    TFailedEvent OnFailed;
    // The state has changed: started, registered, a listing compared, a reconnect scheduled,
    // stopped. The wait of a reconnect counts down without further calls.
    std::function<void()> OnStateChange;
    TWatchState State() const;
    // The lines of one answer (a listing, a server count): each told here after OnLine, then
    // OnAnswer once the last is out, however many turns of the loop they take. An answer
    // without lines is not told.
    TLineEvent OnAnswerLine;
    std::function<void()> OnAnswer;
    // The connection is lost (told once, however many attempts then fail) or back again.
    std::function<void(bool Lost)> OnConnection;
    // Each listing of the server's links as it came, before it is compared.
    std::function<void(const TStringList& Names)> OnListing;
    // A request sent, answered or refused, an ident query refused; told after each change.
    std::function<void(const TWatchTally&)> OnTally;
    const TWatchTally& Tally() const { return FTally; }

    // Starts the ident server and the first connect with Settings, which every reconnect of
    // this run uses too; registration and the first listing follow on the event loop. An
    // invalid address raises ESocketError with no session left; the ident server keeps
    // listening, as it does after a failed first connect.
    void Start(const TWatchSettings& Settings);
    // What the run started last connects with.
    const TWatchSettings& Settings() const { return FRun; }
    // Stops the ident server, the timers and the session, which sends nothing more.
    void Stop();
    bool Running() const;
    // Running, and the connection lost since it last stood.
    bool Disconnected() const { return FActive && FLostReported; }
    // Binds a session's events to the cycle and to this watch's listeners.
    void Listen(TCorvane& Session);
    // Makes Session, bound by Listen, the watch's own: the ticks ask it, Stop frees it.
    void Adopt(TCorvane* Session);

    // The cycle: a listing is compared with the last one; the tick asks again after the pace.
    void LinksReceived(TStringList& Links);
    void LinksRefused();
    void Timer1Timer();
    void Identd1Request(const AnsiString& PortPair, const AnsiString& IP, const AnsiString& Reply);

    QTimer* Timer1;
    TIdentd* Identd1;
    // Waits out the back-off between a lost connection and the next attempt.
    QTimer* ReconnectTimer;
    void ReconnectTimerTimer();
    // Ends a connect attempt that has not completed after kConnectTimeout.
    QTimer* ConnectTimer;
    void ConnectTimerTimer();
    // Looks, once a second, whether the server still says anything while an answer is awaited.
    QTimer* SilenceTimer;
    void SilenceTimerTimer();
    // Gives up a LUSERS that gets no readable count in time.
    QTimer* LusersTimer;
    // Ends the wait for the user count right after a listing that found splits.
    QTimer* UsersTimer;
    // Shorter than the cycle's shortest wait: a refusal while it runs is the LUSERS's own.
    static constexpr std::chrono::milliseconds kUsersWait{1500};
    // A TLS handshake with no word back after this long asks the port in plain text.
    QTimer* HandshakeTimer;
    void HandshakeTimerTimer();
    static constexpr std::chrono::seconds kHandshakeSilence{5};
    void LusersTimerTimer();
    // The names of the last completed listing, for the whole life of the watch.
    const std::shared_ptr<const TStringList>& Previous() const { return FDetector.Previous(); }
    void ForgetPrevious() { FDetector.ForgetPrevious(); }
    const TDetector& Detector() const { return FDetector; }
    // Splits an earlier watch of this network left open (THistory::OnLeft): the next listing
    // tells them over or still split. A Stop forgets them.
    void Inherit(std::vector<TLeftSplit> Splits) { FDetector.Inherit(std::move(Splits)); }

    // The network's name as the events carry it: the last NETWORK= a server of this run gave,
    // else "<host>:<port>" as the run connects.
    AnsiString NetworkName() const;
    // That NETWORK= alone, empty while no server of this run gave one.
    AnsiString GivenNetworkName() const;

    // The certificate of the last Certificate stop: its "<host>:<port>" and fingerprint (hex).
    struct TCertificate {
        AnsiString Key;
        AnsiString Fingerprint;
        std::vector<std::string> Reasons; // why it fails the check, in words
        bool Changed = false;             // another certificate was trusted for Key
        std::string Names;                // the names it is for
    };
    const TCertificate& PendingCertificate() const { return FCertificate; }
    // A fingerprint accepted for this watch besides the stored ones (--trust-fingerprint).
    AnsiString TrustOnce;

    // The clock of the detection; tests set their own.
    std::function<TClockTime()> Clock;

    static bool ListContains(const TStringList& List, const AnsiString& Text);
    // The lines that tell why the ident server did not start, by the socket error's code.
    static TStringList IdentFailureLines(int Code, std::uint16_t Port);
    // The waits between attempts: 2 s, doubling up to 5 minutes.
    static constexpr std::chrono::seconds kFirstBackoff{2};
    static constexpr std::chrono::seconds kLastBackoff{300};
    static constexpr std::chrono::seconds kConnectTimeout{30};
    // Silence while an answer is awaited before a PING of our own, and after it before the
    // connection counts as lost.
    static constexpr std::chrono::seconds kSilenceBeforePing{60};
    static constexpr std::chrono::seconds kSilenceAfterPing{30};
    // How often the silence is looked at while lines come: the PING is this late at most.
    static constexpr std::chrono::seconds kSilenceCheck{10};

private:
    void Line(TWatchLine Event, bool SelectLast);
    void Lines(std::vector<TWatchLine>&& Found);
    void Lines(TLineWork&& Found);
    void Status(const AnsiString& Text, bool Urgent = false);
    // Connects a new session; raises when its address is invalid.
    void Attempt();
    void Opened();
    void ConnectFailed(const AnsiString& Message);
    void CertificateFailed(const ECertificateError& E);
    void Lost(const AnsiString& Why = "Connection Closed");
    void GiveUpLusers(const AnsiString& Text);
    void Refused(int Number, const AnsiString& Command, const AnsiString& Text);
    void NoFreeNick();
    void ScheduleReconnect(const AnsiString& Why);
    // The timers of one connection stop.
    void StopCycle();
    void NickRefused(const AnsiString& Nick, const AnsiString& Text);
    // Frees the session on the next turn of the loop: it may be the one notifying now.
    void RetireSession();
    void Fail(const AnsiString& Message, TStopReason Reason);
    // Use TLS does not match what the port speaks: said once, never retried.
    void TlsMismatch(const AnsiString& Message);
    // Asks the port, once a run, whether it speaks TLS (Tls) or plain text; a mismatch with
    // the setting stops the watch.
    void Probe(bool Tls);
    void DropProbe();
    // Status cleared, the next tick after the detector's wait.
    void Tick();
    // The LUSERS awaited is answered, refused or given up.
    void EndLusersWait();

    // Frees the session there is and makes Session the current one, also for Watcher.
    void SetSession(TCorvane* Session);

    TCorvane* FSession = nullptr;
    TDetector FDetector;
    bool FAnswering = false;      // the lines handed out are an answer's
    std::size_t FAnswerLines = 0; // of it, handed out so far
    // Every line goes through it while it holds lines, so that the order stays.
    TLineQueue FQueue{[this](const TWatchLine& L) {
        if (OnLine)
            OnLine(L);
        if (FAnswering) {
            ++FAnswerLines;
            if (OnAnswerLine)
                OnAnswerLine(L);
        }
    }};
    std::unique_ptr<TCorvane> FRetired; // by RetireSession, freed on the next turn
    bool FActive = false;
    bool FEverOpened = false;   // a connection stood since Start: losses are reconnected
    bool FLostReported = false; // "Connection lost to" was said and no welcome came since
    bool FAwaitingLusers = false;
    // The users a split took: the lines of a listing that found splits wait, for at most
    // kUsersWait, for the user count a LUSERS asked at once gives; the fall from the count
    // before is told on them.
    std::optional<int> FUsers;
    std::optional<TLineWork> FHeld;
    int FUsersBefore = 0;
    void ReleaseHeld(std::optional<int> Users = std::nullopt);
    int FNickLen = 9;
    bool FNoNickSaid = false;
    // The silence watch: lines seen, when the last came, and our own PING while it waits.
    std::uint64_t FLinesSeen = 0;
    TClockTime FHeardAt{};
    std::optional<TClockTime> FPingAt;
    unsigned FPingCount = 0;
    std::chrono::seconds FBackoff = kFirstBackoff;
    AnsiString FLastServerText;
    // For State(): what this run connects to and has seen.
    void StateChanged();
    TWatchSettings FRun;
    AnsiString FRunNick;
    AnsiString FRunNetwork; // the last NETWORK= of this run
    std::optional<std::chrono::system_clock::time_point> FChecked;
    TWatchTally FTally;
    // Counts one more in the member of FTally and tells it.
    void Count(std::uint64_t TWatchTally::*Member);
    TCertificate FCertificate;
    bool FWelcomed = false;       // a registration went through since Start
    bool FRegistered = false;     // on the present connection
    bool FAskAtWelcome = false;   // the registration's LINKS was refused before it went through
    bool FProbed = false;         // the port was asked once this run
    TPortProbe* FProbe = nullptr; // freed with deleteLater: it may be telling its answer
};

// The session of the watch that started last, or none.
extern TCorvane* Watcher;

} // namespace corvane
