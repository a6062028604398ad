#pragma once
// Connects one watch to its consumers: the list or the output, the history, the alerts, the
// hooks, and whatever comes next. The hub alone sets the watch's On... members and tells
// the start and the end of a run; a new consumer is one more Subscribe.

#include "uWatch.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace corvane {

// What one consumer wants told; what it leaves empty it is not told (the {} let a listener
// name only the members it wants).
struct TWatchListener {
    // A run of the watch on Network ("<host>:<port>" of the settings) starts; the events
    // after it are the run's.
    std::function<void(const AnsiString& Network)> Started{};
    // The run ended: by Stop, by a failure of the watch's own, or with the program.
    std::function<void()> Stopped{};
    // Every event, in order, once the list may show it.
    TLineEvent Event{};
    // The events of one answer of the server (a listing, a server count), each after Event,
    // then Answered once after the last.
    TLineEvent AnswerEvent{};
    std::function<void()> Answered{};
    // The connection is lost (once, however many attempts then fail) or back.
    std::function<void(bool Lost)> Connection{};
    TStatusEvent Status{};
    // TWatch::OnStateChange.
    std::function<void()> StateChanged{};
    // The watch stopped by itself; Stopped was told before.
    TFailedEvent Failed{};
    // TWatch::OnTally: a request sent, answered or refused, an ident query refused.
    std::function<void(const TWatchTally&)> Tally{};
    // Each listing of the server's links, before the events it gives.
    std::function<void(const TStringList& Names)> Listing{};
};

class TWatchHub {
public:
    explicit TWatchHub(TWatch& Watch);
    TWatchHub(const TWatchHub&) = delete;
    TWatchHub& operator=(const TWatchHub&) = delete;

    using TId = std::size_t;
    // Listeners are told in the order they subscribed.
    TId Subscribe(TWatchListener Listener);
    void Unsubscribe(TId Id);

    // Tells Started with the settings' server, then starts the watch with Settings; a start
    // that raises is told Stopped and raises.
    void Start(const TWatchSettings& Settings);
    // Stops the watch and tells Stopped.
    void Stop();
    // The program ends with the watch: Stopped is told if a run was going on. The watch is not
    // touched: it may be gone already.
    void End();
    // Between Started and Stopped.
    bool Running() const { return FRunning; }

    TWatch& Watch() const { return FWatch; }

private:
    template <typename TMember, typename... TArgs> void Tell(TMember Member, const TArgs&... Args);
    void Ended();

    TWatch& FWatch;
    struct TEntry {
        TId Id;
        TWatchListener Listener;
    };
    std::vector<std::shared_ptr<const TEntry>> FListeners;
    TId FNextId = 1;
    bool FRunning = false;
};

} // namespace corvane
