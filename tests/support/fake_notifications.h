#pragma once
// A private session bus (dbus-daemon, started and stopped by its PID) and a fake notification
// service on it that records what it is asked.

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>
#include <optional>

class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Call {
        QString App, Icon, Summary, Body;
        QStringList Actions;
        QVariantMap Hints;
    };
    QList<Call> calls;
    QStringList capabilities{QStringLiteral("body")};
    int asked = 0; // GetCapabilities

    // "summary | body" of each call.
    QStringList bodies() const;

signals:
    // As the service says a click: to every client on the bus.
    void ActionInvoked(uint id, const QString& key);

public slots:
    QStringList GetCapabilities();
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int timeout);
};

class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus();
    // Starts the bus; false when dbus-daemon cannot start.
    bool start();
    QString address() const { return m_address; }
    // A connection of its own, as another program on the bus would have.
    QDBusConnection connect();
    // Puts the fake service on the bus, on a connection of its own; and takes it off.
    bool serve(FakeNotifications& fake);
    void unserve();

private:
    QProcess m_daemon;
    QString m_address;
    int m_connections = 0;
    std::optional<QDBusConnection> m_served;
};
