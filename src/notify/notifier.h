#pragma once
// Desktop notifications through org.freedesktop.Notifications on the session bus. Never blocks
// and never fails: with no bus or no service, notifications are dropped, and a service found
// absent is not asked again until it appears on the bus.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QDBusServiceWatcher;

namespace corvane {

class TNotifier : public QObject {
public:
    // On the session bus, reached at the first notification; or on the bus given.
    TNotifier();
    explicit TNotifier(const QDBusConnection& Bus);
    ~TNotifier() override;

    // Summary and body are plain text; the body is escaped for a service that reads markup.
    void Send(const QString& Summary, const QString& Body);

    // Called when a notification of ours is clicked (its default action), where the service
    // has actions; unset (headless), notifications carry none.
    std::function<void()> OnActivated;

    // The icon a notification names: the theme's, where an icon theme folder under DataDirs
    // has the program's icon (installed); else the program's own file beside ProgramDir (a
    // build tree or an install the theme does not know) as a file URI; else the name.
    static QString IconFor(const QStringList& DataDirs, const QString& ProgramDir);

    // The calls made on the bus so far; a service found absent makes no more of them.
    int Calls() const { return FCalls; }
    // No bus, or the service not on it: notifications are dropped until it registers.
    bool Absent() const { return FState == TState::Absent; }

    static const char* const Service;
    static const char* const Path;
    static const char* const Interface;
    static const char* const AppName;
    static const char* const AppIcon;
    // Notifications that wait for the service's answer about its capabilities.
    static constexpr int kMaxWaiting = 16;

private:
    enum class TState { Unknown, Asking, Ready, Absent };
    struct TNote {
        QString Summary;
        QString Body;
    };

    bool Connect();
    void Ask();
    void Deliver(const TNote& Note);
    void Gone();

    void Invoked(uint Id, const QString& Key);

    std::optional<QDBusConnection> FBus;
    TState FState = TState::Unknown;
    bool FMarkup = false;
    bool FActions = false;
    QString FIcon;
    QList<uint> FSent; // the ids of the latest notifications, whose clicks are ours
    QList<TNote> FWaiting;
    QDBusServiceWatcher* FWatcher = nullptr;
    int FCalls = 0;
};

} // namespace corvane
