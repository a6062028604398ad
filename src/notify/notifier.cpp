#include "notifier.h"

#include "platform/report.h"

#include <QCoreApplication>
#include <QDBusAbstractInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QVariantMap>

namespace corvane {

namespace {

// The service's signals as Qt signals, to be connected by function pointer.
class TNotificationSignals : public QDBusAbstractInterface {
    Q_OBJECT
public:
    TNotificationSignals(const QDBusConnection& Bus, QObject* Parent)
        : QDBusAbstractInterface(QString::fromLatin1(TNotifier::Service),
                                 QString::fromLatin1(TNotifier::Path), TNotifier::Interface, Bus,
                                 Parent) {}
Q_SIGNALS:
    void ActionInvoked(uint Id, const QString& Key);
};

// Clicks are told for the notifications still on the desktop, a few at most.
constexpr qsizetype kKeptIds = 32;

} // namespace

const char* const TNotifier::Service = "org.freedesktop.Notifications";
const char* const TNotifier::Path = "/org/freedesktop/Notifications";
const char* const TNotifier::Interface = "org.freedesktop.Notifications";
const char* const TNotifier::AppName = "Corvane";
const char* const TNotifier::AppIcon = "corvane";

TNotifier::TNotifier() = default;

TNotifier::TNotifier(const QDBusConnection& Bus) : FBus(Bus) {}

QString TNotifier::IconFor(const QStringList& DataDirs, const QString& ProgramDir) {
    const QString name = QString::fromLatin1(AppIcon);
    for (const QString& dir : DataDirs) {
        for (const char* file :
             {"scalable/apps/corvane.svg", "128x128/apps/corvane.png", "48x48/apps/corvane.png"}) {
            if (QFileInfo(dir + QStringLiteral("/icons/hicolor/") + QLatin1String(file)).isFile())
                return name;
        }
    }
    // The same place below the program's folder in the build tree and in an install.
    const QFileInfo own(ProgramDir + QStringLiteral("/../share/icons/hicolor/128x128/apps/") +
                        name + QStringLiteral(".png"));
    if (own.isFile())
        return QUrl::fromLocalFile(own.canonicalFilePath()).toString();
    return name;
}

TNotifier::~TNotifier() = default;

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
            if (FState == TState::Absent)
                FState = TState::Unknown;
        });
        auto* notices = new TNotificationSignals(*FBus, this);
        connect(notices, &TNotificationSignals::ActionInvoked, this,
                [this](uint Id, const QString& Key) { Guarded([&] { Invoked(Id, Key); }); });
    }
    if (FIcon.isEmpty()) {
        QStringList dirs;
        const QString home = qEnvironmentVariable("XDG_DATA_HOME");
        dirs << (home.isEmpty() ? QDir::homePath() + QStringLiteral("/.local/share") : home);
        const QString system = qEnvironmentVariable("XDG_DATA_DIRS");
        dirs << (system.isEmpty() ? QStringLiteral("/usr/local/share:/usr/share") : system)
                    .split(QLatin1Char(':'), Qt::SkipEmptyParts);
        FIcon = IconFor(dirs, QCoreApplication::applicationDirPath());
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
    auto* watcher = new QDBusPendingCallWatcher(FBus->asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        Guarded([&] {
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
            FActions = reply.value().contains(QStringLiteral("actions"));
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
    // The default action is a click on the notification itself; its text is seldom shown.
    const QStringList actions = FActions && OnActivated
                                    ? QStringList{QStringLiteral("default"), QStringLiteral("Show")}
                                    : QStringList();
    call << QString::fromLatin1(AppName) << uint(0) << FIcon << Note.Summary
         << (FMarkup ? Note.Body.toHtmlEscaped() : Note.Body) << actions << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(FBus->asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        Guarded([&] {
            w->deleteLater();
            if (w->isError()) {
                if (FState == TState::Ready)
                    Gone();
                return;
            }
            const QDBusPendingReply<uint> reply = *w;
            FSent.append(reply.value());
            if (FSent.size() > kKeptIds)
                FSent.removeFirst();
        });
    });
}

void TNotifier::Invoked(uint Id, const QString& Key) {
    // The signal goes to every client of the service: only our own notifications count.
    if (Key == QStringLiteral("default") && OnActivated && FSent.contains(Id))
        OnActivated();
}

void TNotifier::Gone() {
    // Not asked again for each split: only when the service shows up on the bus.
    FState = TState::Absent;
    FWaiting.clear();
}

} // namespace corvane

#include "notifier.moc"
