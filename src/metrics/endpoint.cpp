/*
 * Runs the HTTP server behind the metrics: the constructor starts an exposer, and Add hangs
 * collectables on it for each scrape to read. LogMessage reaches the constructor's log string
 * through the thread-local gStartLog, set just while the exposer is being built.
 */
#include "endpoint.h"

#include <CivetServer.h>
#include <prometheus/exposer.h>

namespace corvane {

namespace {

// The embedded server reports a failure to listen through its log while it starts, on the
// starting thread; later messages (what hostile clients cause) are dropped, not written
// anywhere.
thread_local std::string* gStartLog = nullptr;

int LogMessage(const mg_connection*, const char* Message) {
    if (gStartLog && Message) {
        if (!gStartLog->empty())
            *gStartLog += "; ";
        *gStartLog += Message;
    }
    // Non-zero tells civetweb the message is dealt with, so it writes none itself.
    return 1;
}

} // namespace

TMetricsEndpoint::TMetricsEndpoint(const TListenAddress& At) : FAddress(At) {
    CivetCallbacks callbacks;
    callbacks.log_message = LogMessage;
    std::string log;
    gStartLog = &log;
    try {
        FExposer = std::make_unique<prometheus::Exposer>(
            std::vector<std::string>{
                "listening_ports", ListenText(At), "num_threads", std::to_string(kThreads),
                "connection_queue", std::to_string(kQueue), "max_request_size",
                std::to_string(kMaxRequest), "request_timeout_ms",
                std::to_string(kRequestTimeout.count()), "enable_keep_alive", "no"},
            &callbacks);
    } catch (const std::exception&) {
        // log dies with the constructor, so the pointer must not outlast it.
        gStartLog = nullptr;
        throw EMetricsError(ListenText(At) + " cannot be listened on" +
                            (log.empty() ? std::string() : ": " + log));
    }
    gStartLog = nullptr;
    // With port 0 the system picks one, say 41873, and FAddress takes it here.
    const std::vector<int> ports = FExposer->GetListeningPorts();
    if (!ports.empty())
        FAddress.Port = static_cast<std::uint16_t>(ports.front());
}

TMetricsEndpoint::~TMetricsEndpoint() = default;

void TMetricsEndpoint::Add(std::shared_ptr<prometheus::Collectable> Source) {
    // The exposer holds only a weak reference; FSources keeps the share. Registering comes first
    // because the move empties Source.
    FExposer->RegisterCollectable(Source);
    FSources.push_back(std::move(Source));
}

} // namespace corvane
