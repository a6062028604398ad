#include "watch_hub.h"

#include <algorithm>

namespace corvane {

TWatchHub::TWatchHub(TWatch& Watch) : FWatch(Watch) {
    FWatch.OnLine = [this](const TWatchLine& E) { Tell(&TWatchListener::Event, E); };
    FWatch.OnAnswerLine = [this](const TWatchLine& E) { Tell(&TWatchListener::AnswerEvent, E); };
    FWatch.OnAnswer = [this] { Tell(&TWatchListener::Answered); };
    FWatch.OnConnection = [this](bool Lost) { Tell(&TWatchListener::Connection, Lost); };
    FWatch.OnListing = [this](const TStringList& Names) { Tell(&TWatchListener::Listing, Names); };
    FWatch.OnStatus = [this](const AnsiString& Text, bool Urgent) {
        Tell(&TWatchListener::Status, Text, Urgent);
    };
    FWatch.OnStateChange = [this] {
        // A watch that stopped by itself ends its run now, with its state; why it stopped is
        // told from the loop, and a Start meanwhile is a run of its own.
        if (!FWatch.Running())
            Ended();
        Tell(&TWatchListener::StateChanged);
    };
    FWatch.OnTally = [this](const TWatchTally& R) { Tell(&TWatchListener::Tally, R); };
    FWatch.OnFailed = [this](const AnsiString& Message, TStopReason Reason) {
        Ended();
        Tell(&TWatchListener::Failed, Message, Reason);
    };
}

template <typename TMember, typename... TArgs>
void TWatchHub::Tell(TMember Member, const TArgs&... Args) {
    // By index: a listener may subscribe another, or start the watch again, while told.
    for (std::size_t i = 0; i < FListeners.size(); ++i) {
        const auto& f = FListeners[i].Listener.*Member;
        if (f)
            f(Args...);
    }
}

TWatchHub::TId TWatchHub::Subscribe(TWatchListener Listener) {
    const TId id = FNextId++;
    FListeners.push_back({id, std::move(Listener)});
    return id;
}

void TWatchHub::Unsubscribe(TId Id) {
    std::erase_if(FListeners, [Id](const TEntry& E) { return E.Id == Id; });
}

void TWatchHub::Start(const TWatchSettings& Settings) {
    FRunning = true;
    // The address as a network is named until its server names it: two ports of one host
    // are two networks.
    Tell(&TWatchListener::Started, Settings.Server + ":" + IntToStr(Settings.Port));
    try {
        FWatch.Start(Settings);
    } catch (...) {
        Ended();
        throw;
    }
}

void TWatchHub::Stop() {
    FWatch.Stop();
    Ended();
}

void TWatchHub::End() {
    Ended();
}

void TWatchHub::Ended() {
    if (!std::exchange(FRunning, false))
        return;
    Tell(&TWatchListener::Stopped);
}

} // namespace corvane
