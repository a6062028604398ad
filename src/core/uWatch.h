#pragma once
// The watch: the ident server and the link session of one run, the cycle timer, the detection
// and the reconnects. It shows nothing itself; its listeners (the main window, the headless
// output) are told each line for the message list and each status text.

#include "detector.h"
#include "line_queue.h"
#include "platform/classes.h"
#include "platform/sysutils.h"
#include "watch_line.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace corvane {

class TCorvane;
class TIdentd;

// Urgent: the text must reach the screen before the call returns (blocking calls follow).
using TStatusEvent = std::function<void(const AnsiString& Text, bool Urgent)>;

// Why the watch stopped by itself.
enum class TStopReason {
    ConnectFailed, // the first connect of a Start failed
    NickRefused,   // the server refuses the nick: a restart would fail the same way
};
using TFailedEvent = std::function<void(const AnsiString& Message, TStopReason Reason)>;

class TWatch : public TObject {
public:
    TWatch();
    ~TWatch() override;

    TLineEvent OnLine;
    TStatusEvent OnStatus;
    // The watch has stopped by itself; the message is for a box. Told from the event loop,
    // never from inside a socket's notification.
    TFailedEvent OnFailed;

    // Starts the ident server and the first connect; registration and the first listing
    // follow on the event loop. An invalid address raises ESocketError with no session left;
    // the ident server keeps listening, as it does after a failed first connect.
    void Start();
    // Stops the ident server, the timers and the session, which sends nothing more.
    void Stop();
    bool Running() const;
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
    // The names of the last completed listing, for the whole life of the watch.
    const std::optional<TStringList>& Previous() const { return FDetector.Previous(); }
    void ForgetPrevious() { FDetector.ForgetPrevious(); }
    const TDetector& Detector() const { return FDetector; }

    // The clock of the detection; tests set their own.
    std::function<TClockTime()> Clock;

    static bool ListContains(const TStringList& List, const AnsiString& Text);
    // The lines that tell why the ident server did not start, by the socket error's code.
    static TStringList IdentFailureLines(int Code, std::uint16_t Port);
    // The waits between attempts: 2 s, doubling up to 5 minutes.
    static constexpr std::chrono::seconds kFirstBackoff{2};
    static constexpr std::chrono::seconds kLastBackoff{300};

private:
    void Line(TLineKind Kind, const AnsiString& Text, bool SelectLast,
              const AnsiString& Server = {});
    void Lines(std::vector<TWatchLine>&& Found);
    void Status(const AnsiString& Text, bool Urgent = false);
    // Connects a new session; raises when its address is invalid.
    void Attempt();
    void Opened();
    void ConnectFailed(const AnsiString& Message);
    void Lost();
    void ScheduleReconnect(const AnsiString& Why);
    void NickRefused(const AnsiString& Nick, const AnsiString& Text);
    // Frees the session on the next turn of the loop: it may be the one notifying now.
    void Park();
    void Fail(const AnsiString& Message, TStopReason Reason);
    // Status cleared, the next tick after Wait, or after the pace.
    void Tick(std::optional<std::chrono::milliseconds> Wait = std::nullopt);

    // Frees the session there is and makes Session the current one, also for Watcher.
    void SetSession(TCorvane* Session);

    TCorvane* FSession = nullptr;
    TDetector FDetector;
    // Every line goes through it while it holds lines, so that the order stays.
    TLineQueue FQueue{[this](const TWatchLine& L) {
        if (OnLine)
            OnLine(L);
    }};
    std::unique_ptr<TCorvane> FParked;
    bool FActive = false;
    bool FEverOpened = false;   // a connection stood since Start: losses are reconnected
    bool FLostReported = false; // "Connection lost to" was said and no welcome came since
    bool FAwaitingLusers = false;
    int FNickLen = 9;
    std::chrono::seconds FBackoff = kFirstBackoff;
    AnsiString FLastServerText;
};

// The session of the watch that started last, or none.
extern TCorvane* Watcher;

} // namespace corvane
