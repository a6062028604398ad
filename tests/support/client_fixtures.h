#pragma once
// What the tests of the connecting socket share: a connect to a loopback listener, a record of
// a connect's events, a resolver that answers when the test says, a listener that drops SYNs,
// and the set-up and clean-up each such test needs.

#include "net/socket.h"
#include "platform/report.h"
#include "support/loopback.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace client_fixtures {

inline QString Q(const corvane::AnsiString& s) {
    return corvane::ToQ(s);
}

// n bytes of a pattern that does not repeat within a receive chunk.
std::string Pattern(std::size_t n);

// Connects c to the listener and takes the connection on the listener's side.
loopback::Fd Open(corvane::TClientSocket& c, loopback::Listener& listener);
// The same on a listener of the call's own, which is gone once it has taken the connection.
loopback::Fd Open(corvane::TClientSocket& c);

void SetReceiveTimeout(int fd);

// A resolver that answers only when the test opens it: a look-up that hangs for as long as
// the test wants. It outlives the test, since the worker thread holds it.
class Gate {
public:
    std::uint32_t Wait(std::uint32_t answer);
    void Open();
    int Entered();
    int Answered();
    // Look-ups waiting in the gate at the same time, at most.
    int MostInside();

private:
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
    int answered = 0;
    int mostInside = 0;
};

// Opens the gate however the test ends, so that no look-up is left waiting.
struct GateGuard {
    std::shared_ptr<Gate> gate;
    ~GateGuard() { gate->Open(); }
};

// The gate as the layer's resolver, answering answer (an IPv4 address, network order).
std::shared_ptr<Gate> InstallGate(std::uint32_t answer);

// The threads of this process.
int Threads();

// Whether the event loop turns: a timer started now fires while the test waits.
bool LoopTurns();

// The events of a connect, in order, as one text: "0,1,2,open" or "0,1,error:<message>".
struct ConnectLog {
    QStringList items;
    bool conversion = false;

    void Attach(corvane::TClientSocket& c);
    QString Text() const;
};

// An asynchronous connect to 127.0.0.1 or a name, begun, its events going to log.
std::unique_ptr<corvane::TClientSocket>
StartAsync(ConnectLog& log, const corvane::AnsiString& address, std::uint16_t port);

// A listener on 127.0.0.1 whose accept queue is full and never served: Linux then drops the
// SYNs of further connects, which stay in progress until the kernel gives up.
class SynDropper {
public:
    SynDropper();
    bool Full() const { return FFull; }
    std::uint16_t Port() const { return FPort; }

private:
    loopback::Fd FListener;
    std::vector<loopback::Fd> FFillers;
    std::uint16_t FPort = 0;
    bool FFull = false;
};

// One port on both loopback addresses, ::1 and 127.0.0.1: on one family a listener that
// accepts, on the other (the silent family) a listener whose full accept queue makes the
// kernel drop the SYNs, as a family that is blackholed does. Given a port, only the silent
// side is made, on that port: the live side is the caller's.
class TwoFamilies {
public:
    explicit TwoFamilies(int silentFamily, std::uint16_t livePort = 0);
    // Why the pair could not be had (no ::1 here, a kernel that does not drop the SYNs of a
    // full queue); empty when it stands.
    QString Missing() const { return FMissing; }
    std::uint16_t Port() const { return FPort; }
    int LiveFamily() const { return FLiveFamily; }
    // A connection on the live side.
    loopback::Fd Accept(int timeoutMs = loopback::kTimeoutMs);

private:
    bool Fill(int family);

    loopback::Fd FDropper;
    std::vector<loopback::Fd> FFillers;
    loopback::Fd FLive;
    std::uint16_t FPort = 0;
    int FLiveFamily = 0;
    QString FMissing;
};

// The loopback address of the family (AF_INET or AF_INET6), with the port left 0.
corvane::ws::TAddress LoopbackAddress(int family);

// How a test ends a socket's connect or connection: the listener's port is there for the
// endings that connect again.
using TEnding =
    std::function<void(std::unique_ptr<corvane::TClientSocket>& c, std::uint16_t listener)>;
TEnding Disconnect();
TEnding SetNotConnected(); // Connected := False
TEnding Destroy();
// Connects again: to 127.0.0.1, on the listener's port when port is true.
TEnding ConnectAgain(bool toListener);

// The set-up and clean-up of a test of the connecting socket: a clear last error, the
// exceptions the dispatch reports in FReported, and the layer's seams restored.
class TClientTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

protected:
    QStringList FReported;
};

} // namespace client_fixtures

Q_DECLARE_METATYPE(client_fixtures::TEnding)
