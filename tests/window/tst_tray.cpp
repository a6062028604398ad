// The tray picked up after the start: a StatusNotifierWatcher of the test's own comes on a
// private session bus once the window is open; the icon registered with it, its marks per
// state, and a click on it.

#include "support/fake_notifications.h"
#include "support/main_window.h"
#include "window/tray_item.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QImage>
#include <QtEndian>
#include <QtTest>

using namespace corvane;
using namespace corvane::testing;

namespace {

QString gBusAddress;

QDBusConnection PrivateTrayBus() {
    return QDBusConnection::connectToBus(gBusAddress, QStringLiteral("tray-window"));
}

} // namespace

// A panel's watcher as far as an item sees it: it takes registrations.
class FakeWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    QStringList items;
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public slots:
    void RegisterStatusNotifierItem(const QString& service) { items << service; }
    void RegisterStatusNotifierHost(const QString&) {}
};

class tst_Tray : public QObject {
    Q_OBJECT

    PrivateBus bus;
    std::unique_ptr<ScriptedIrcServer> irc;
    QStringList errors;

    // A property of the registered item, read over the bus as a host reads it; the window
    // answers on this thread, which goes on meanwhile.
    QVariant itemProperty(const QString& service, const char* name) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            service, TTrayItem::Path, "org.freedesktop.DBus.Properties", "Get");
        call << QString("org.kde.StatusNotifierItem") << QString::fromLatin1(name);
        const QDBusMessage reply = host->call(call, QDBus::BlockWithGui, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return reply.arguments().first().value<QDBusVariant>().variant();
    }
    // The colour at the middle of the state's dot in the item's 48-pixel image.
    QColor dotColour(const QString& service) {
        const QVariant v = itemProperty(service, "IconPixmap");
        TSniPixmaps pixmaps;
        v.value<QDBusArgument>() >> pixmaps;
        for (const TSniPixmap& p : pixmaps) {
            if (p.Width != 48 || p.Argb.size() != 48 * 48 * 4)
                continue;
            const auto* argb = reinterpret_cast<const quint32*>(p.Argb.constData());
            return QColor::fromRgba(qFromBigEndian(argb[36 * 48 + 36]));
        }
        return {};
    }
    std::optional<QDBusConnection> host;

private slots:
    void initTestCase() {
        QVERIFY2(bus.start(), "dbus-daemon does not start");
        gBusAddress = bus.address();
        TMain::TrayBus = PrivateTrayBus;
        host = bus.connect();
        SocketStartup();
    }

    void init() {
        irc = std::make_unique<ScriptedIrcServer>();
        OpenWindowOn(*irc, errors);
    }
    void cleanup() {
        delete Main;
        Main = nullptr;
        irc.reset();
        SetExceptionReporter({});
    }

    void trayThatComesLater() {
        // No tray when the window opened.
        QVERIFY(!Main->Tray);
        QVERIFY(!Main->TrayItem);

        FakeWatcher watcher;
        QDBusConnection panel = bus.connect();
        QVERIFY(panel.registerObject("/StatusNotifierWatcher", &watcher,
                                     QDBusConnection::ExportAllSlots |
                                         QDBusConnection::ExportAllProperties));
        QVERIFY(panel.registerService(TTrayItem::WatcherService));
        QTRY_COMPARE_WITH_TIMEOUT(watcher.items.size(), 1, 5000);
        const QString service = watcher.items.first();
        QVERIFY(Main->TrayItem);
        QCOMPARE(service, Main->TrayItem->Service());

        // The marks follow the state, as the window's own tray does.
        QCOMPARE(dotColour(service), TMain::StateColour(TMain::TTrayState::NotWatching));
        TSniToolTip tip;
        itemProperty(service, "ToolTip").value<QDBusArgument>() >> tip;
        QCOMPARE(tip.Title, QString("Corvane: Not watching"));
        QVERIFY(StartWatch(*irc));
        QTRY_COMPARE_WITH_TIMEOUT(dotColour(service),
                                  TMain::StateColour(TMain::TTrayState::Watching), 5000);
        itemProperty(service, "ToolTip").value<QDBusArgument>() >> tip;
        QCOMPARE(tip.Title, QString("Corvane: Watching 127.0.0.1"));

        // A click on it brings the window up.
        Main->showMinimized();
        QDBusMessage click = QDBusMessage::createMethodCall(
            service, TTrayItem::Path, "org.kde.StatusNotifierItem", "Activate");
        click << 0 << 0;
        QCOMPARE(host->call(click, QDBus::BlockWithGui, 5000).type(), QDBusMessage::ReplyMessage);
        QTRY_VERIFY_WITH_TIMEOUT(!Main->isMinimized(), 5000);

        // A panel started again is told of the item again.
        panel.unregisterService(TTrayItem::WatcherService);
        QVERIFY(panel.registerService(TTrayItem::WatcherService));
        QTRY_COMPARE_WITH_TIMEOUT(watcher.items.size(), 2, 5000);
        QCOMPARE(watcher.items.last(), service);
        QVERIFY(errors.isEmpty());
        panel.unregisterService(TTrayItem::WatcherService);
    }
};

QTEST_MAIN(tst_Tray)
#include "tst_tray.moc"
