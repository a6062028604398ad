/*
 * Delivers notifications by asynchronous D-Bus calls, steered by one state. The first Send
 * connects and asks for the service's capabilities; notes queue until the reply, then go out in
 * order, and later ones go out directly. An error reply or a missing bus moves the state to
 * Absent, where notes are dropped. The service registering on the bus sets it back to Unknown, so
 * the next Send asks again.
 */
#include "notifier.h"

#include "platform/report.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QVariantMap>

namespace corvane {

const char* const TNotifier::Service = "org.freedesktop.Notifications";
const char* const TNotifier::Path = "/org/freedesktop/Notifications";
const char* const TNotifier::Interface = "org.freedesktop.Notifications";
const char* const TNotifier::AppName = "Corvane";
const char* const TNotifier::AppIcon = "corvane";

TNotifier::TNotifier() = default;

TNotifier::TNotifier(const QDBusConnection& Bus) : FBus(Bus) {}

TNotifier::~TNotifier() = default;

// May be called again after each return to Unknown: the bus and the watcher are made once and then
// kept.
bool TNotifier::Connect() {
    if (!FBus)
        FBus = QDBusConnection::sessionBus();
    if (!FBus->isConnected())
        return false;
    if (!FWatcher) {
        // A service that comes later (a desktop started after us) is asked again then.
        FWatcher = new QDBusServiceWatcher(QString::fromLatin1(Service), *FBus,
                                           QDBusServiceWatcher::WatchForRegistration, this);
        connect(FWatcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
            // Only Absent is reset. The capabilities call can itself start the service, and its
            // registration must not disturb Asking, or the reply would be ignored and the queued
            // notes left waiting.
            if (FState == TState::Absent)
                FState = TState::Unknown;
        });
    }
    return true;
}

void TNotifier::Send(const QString& Summary, const QString& Body) {
    if (FState == TState::Unknown) {
        if (!Connect()) {
            // No bus at all: nothing will ever be there to tell.
            FState = TState::Absent;
            FWaiting.clear();
            return;
        }
        // Ask leaves the state at Asking, so the switch below queues the very note that caused the
        // question.
        Ask();
    }
    switch (FState) {
    case TState::Asking:
        // When 16 notes wait, the newer ones are dropped and the oldest kept.
        if (FWaiting.size() < kMaxWaiting)
            FWaiting.append({Summary, Body});
        break;
    case TState::Ready:
        Deliver({Summary, Body});
        break;
    case TState::Unknown:
    case TState::Absent:
        break;
    }
}

void TNotifier::Ask() {
    // Whether the body may carry markup decides how peer text is escaped; the same call
    // starts a service that the bus activates on demand.
    FState = TState::Asking;
    ++FCalls;
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(Service), QString::fromLatin1(Path), QString::fromLatin1(Interface),
        QStringLiteral("GetCapabilities"));
    // Owned by the notifier, so a reply still pending when it is destroyed calls nothing.
    auto* watcher = new QDBusPendingCallWatcher(FBus->asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        Guarded([&] {
            // Deferred because the watcher is still emitting its signal; placed first so that the
            // early returns below free it too.
            w->deleteLater();
            const QDBusPendingReply<QStringList> reply = *w;
            if (FState != TState::Asking)
                return;
            if (reply.isError()) {
                Gone();
                return;
            }
            FState = TState::Ready;
            FMarkup = reply.value().contains(QStringLiteral("body-markup"));
            // FMarkup must be set before this loop, because Deliver reads it to choose the
            // escaping. The exchange empties the queue before the first call goes out.
            for (const TNote& n : std::exchange(FWaiting, {}))
                Deliver(n);
        });
    });
}

void TNotifier::Deliver(const TNote& Note) {
    ++FCalls;
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(Service), QString::fromLatin1(Path),
                                       QString::fromLatin1(Interface), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(AppIcon));
    // The argument types and their order must match the Notify signature, hence the explicit uint
    // and int. The 0 replaces no earlier notification, the empty list offers no actions, and -1
    // leaves the display time to the service. Only the body is escaped, never the summary.
    call << QString::fromLatin1(AppName) << uint(0) << QString::fromLatin1(AppIcon) << Note.Summary
         << (FMarkup ? Note.Body.toHtmlEscaped() : Note.Body) << QStringList() << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(FBus->asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        Guarded([&] {
            w->deleteLater();
            // Several calls may fail together: the first makes the state Absent and the rest
            // change nothing, even if the service has registered again and is being asked. The
            // failed note is not sent again.
            if (w->isError() && FState == TState::Ready)
                Gone();
        });
    });
}

void TNotifier::Gone() {
    // Not asked again for each split: only when the service shows up on the bus.
    FState = TState::Absent;
    FWaiting.clear();
}

} // namespace corvane
