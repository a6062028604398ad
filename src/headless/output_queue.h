#pragma once
// A stream the watch writes to without ever waiting for its reader: lines are queued, at
// most kLimit bytes of them, and written once per turn of the loop as far as the reader
// takes them. Past the bound lines are dropped and counted; once there is room again, a line
// made by the notice callback says how many went before the next line.

#include "platform/sysutils.h"

#include <functional>
#include <memory>

class QSocketNotifier;
class QTimer;

namespace corvane {

class TOutputQueue {
public:
    using TNotice = std::function<AnsiString(unsigned long Dropped)>;
    explicit TOutputQueue(int Fd, TNotice Notice);
    // What is still queued gets a short while to go out.
    ~TOutputQueue();
    TOutputQueue(const TOutputQueue&) = delete;
    TOutputQueue& operator=(const TOutputQueue&) = delete;

    static constexpr std::size_t kLimit = 1 << 20;

    // One whole line, its line feed included; false when it was dropped.
    bool Append(const AnsiString& Line);
    // Writes what the reader takes now, without waiting.
    void Flush();
    // Writes for at most TimeoutMs, waiting for the reader.
    void Drain(int TimeoutMs);

    std::size_t Queued() const { return FBytes.size() - FSent; }
    unsigned long Dropped() const { return FDropped; }

private:
    // Bytes written now, without waiting: -1 when the reader is gone.
    long WriteSome();
    void Schedule();

    int FFd;
    TNotice FNotice;
    enum class TKind { File, Socket, Other } FKind;
    AnsiString FBytes;
    std::size_t FSent = 0;
    unsigned long FDropped = 0;
    bool FGone = false; // the reader closed its end: nothing more is written
    std::unique_ptr<QTimer> FTimer;
    std::unique_ptr<QSocketNotifier> FWritable;
};

} // namespace corvane
