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
    // By index, each entry held while told: a listener may subscribe or unsubscribe one, or
    // start the watch again, from inside its call.
    for (std::size_t i = 0; i < FListeners.size(); ++i) {
        const std::shared_ptr<const TEntry> entry = FListeners[i];
        if (const auto& f = entry->Listener.*Member)
            f(Args...);
    }
}

TWatchHub::TId TWatchHub::Subscribe(TWatchListener Listener) {
    const TId id = FNextId++;
    FListeners.push_back(std::make_shared<const TEntry>(TEntry{id, std::move(Listener)}));
    return id;
}

void TWatchHub::Unsubscribe(TId Id) {
    std::erase_if(FListeners, [Id](const auto& E) { return E->Id == Id; });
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
