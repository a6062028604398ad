#pragma once
// The watch: the ident server and the link session of one run, the cycle timer, the baseline
// and the comparison. It shows nothing itself; its listeners (the main window, the headless
// output) are told each line for the message list and each status text.

#include "platform/classes.h"
#include "platform/sysutils.h"

#include <functional>
#include <optional>

class QTimer;

namespace corvane {

class TCorvane;
class TIdentd;

enum class TLineKind {
    Split, // "Split found : " and a server
    Pong,  // the answer to a PING
    Ident, // an ident request and its reply
    Error, // something that did not work, and what follows from it
};

// One line for the message list.
struct TWatchLine {
    TLineKind Kind = TLineKind::Error;
    AnsiString Text;
    AnsiString Server;       // the server of a split line; empty otherwise
    bool SelectLast = false; // the list selects its last line after this one
};

using TLineEvent = std::function<void(const TWatchLine& Line)>;
// Urgent: the text must reach the screen before the call returns (blocking calls follow).
using TStatusEvent = std::function<void(const AnsiString& Text, bool Urgent)>;

class TWatch : public TObject {
public:
    TWatch();
    ~TWatch() override;

    TLineEvent OnLine;
    TStatusEvent OnStatus;

    // Starts the ident server, connects and registers, asks for the first listing. A failure
    // to connect raises ESocketError with no session left; the ident server keeps listening.
    void Start();
    // Stops the ident server and the timer and frees the session, which sends nothing more.
    void Stop();
    bool Running() const;
    // Binds a session's events to the cycle and to this watch's listeners.
    void Listen(TCorvane& Session);

    // The cycle: a listing is compared with the last one; two seconds later the tick asks again.
    void LinksReceived(TStringList& Links);
    void LinksRefused();
    void Timer1Timer();
    void Identd1Request(const AnsiString& PortPair, const AnsiString& IP, const AnsiString& Reply);

    QTimer* Timer1;
    TIdentd* Identd1;
    // The names of the last completed listing, for the whole life of the watch.
    const std::optional<TStringList>& Previous() const { return FPrevious; }
    void ForgetPrevious() { FPrevious.reset(); }

    static bool ListContains(const TStringList& List, const AnsiString& Text);
    // The lines that tell why the ident server did not start, by the socket error's code.
    static TStringList IdentFailureLines(int Code, std::uint16_t Port);

private:
    void Line(TLineKind Kind, const AnsiString& Text, bool SelectLast,
              const AnsiString& Server = {});
    void Status(const AnsiString& Text, bool Urgent = false);

    std::optional<TStringList> FPrevious;
};

// The running session, or none.
extern TCorvane* Watcher;

} // namespace corvane
