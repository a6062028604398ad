/*
 * Runs a D-Bus daemon for the test alone and puts an object on it that records each notification
 * sent. start comes first, since connect and serve use the address it reads from the daemon.
 * Notify fills calls, and bodies turns them into text to compare.
 */
#include "fake_notifications.h"

QStringList FakeNotifications::bodies() const {
    QStringList out;
    for (const Call& c : calls)
        out << c.Summary + QStringLiteral(" | ") + c.Body;
    return out;
}

QStringList FakeNotifications::GetCapabilities() {
    ++asked;
    return capabilities;
}

uint FakeNotifications::Notify(const QString& app, uint, const QString& icon,
                               const QString& summary, const QString& body,
                               const QStringList& actions, const QVariantMap& hints, int) {
    calls.append({app, icon, summary, body, actions, hints});
    // The id is the number of calls so far, so the first is 1; a replacement also gets a new
    // record and id.
    return uint(calls.size());
}

PrivateBus::~PrivateBus() {
    unserve();
    if (m_daemon.state() != QProcess::NotRunning) {
        // By its PID, which QProcess holds.
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(5000))
            m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }
}

bool PrivateBus::start() {
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"),
                    QStringLiteral("--print-address")});
    if (!m_daemon.waitForStarted(5000))
        return false;
    while (!m_daemon.canReadLine()) {
        if (!m_daemon.waitForReadyRead(5000))
            return false;
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    return !m_address.isEmpty();
}

QDBusConnection PrivateBus::connect() {
    // Qt hands back the existing connection for a name already in use, so the counter makes each
    // name new: c1, c2.
    return QDBusConnection::connectToBus(m_address,
                                         QStringLiteral("c") + QString::number(++m_connections));
}

bool PrivateBus::serve(FakeNotifications& fake) {
    unserve();
    m_served = connect();
    // The object is registered before the service name, so a client that sees the name finds the
    // object ready.
    return m_served->isConnected() &&
           m_served->registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                    QDBusConnection::ExportAllSlots |
                                        QDBusConnection::ExportAllSignals) &&
           m_served->registerService(QStringLiteral("org.freedesktop.Notifications"));
}

void PrivateBus::unserve() {
    if (!m_served)
        return;
    m_served->unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    m_served->unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(m_served->name());
    m_served.reset();
}
