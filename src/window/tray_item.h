#pragma once
// A tray icon of our own on the session bus (org.kde.StatusNotifierItem), for a tray that
// appears after the program started: Qt decides once, at the first tray icon, whether the bus
// has a tray, and never looks again. Registered with the bus's StatusNotifierWatcher; a
// watcher that comes back is told again.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QIcon>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <functional>

class QDBusServiceWatcher;

namespace corvane {

// One image of an icon, as the protocol carries it: ARGB32 in network byte order.
struct TSniPixmap {
    int Width = 0;
    int Height = 0;
    QByteArray Argb;
};
using TSniPixmaps = QList<TSniPixmap>;
struct TSniToolTip {
    QString IconName;
    TSniPixmaps Pixmaps;
    QString Title;
    QString Text;
};

class TTrayItemAdaptor;

class TTrayItem : public QObject {
public:
    static constexpr const char* WatcherService = "org.kde.StatusNotifierWatcher";
    static constexpr const char* Path = "/StatusNotifierItem";

    // On Bus, registered with its watcher at once where there is one, else when it comes.
    explicit TTrayItem(const QDBusConnection& Bus, QObject* Parent = nullptr);
    ~TTrayItem() override;

    void SetIcon(const QIcon& Icon);
    void SetToolTip(const QString& Title);
    // A click on the icon; the menu's place (the host asks for it, with no menu of its own).
    std::function<void()> OnActivate;
    std::function<void(int X, int Y)> OnContextMenu;

    // The bus name the item has, as the watcher was told it.
    QString Service() const { return FService; }
    static TSniPixmaps Pixmaps(const QIcon& Icon);

private:
    friend class TTrayItemAdaptor;
    void Register();

    QDBusConnection FBus;
    QString FService;
    TTrayItemAdaptor* FAdaptor;
    QDBusServiceWatcher* FWatcher;
    TSniPixmaps FPixmaps;
    QString FTitle;
};

} // namespace corvane

Q_DECLARE_METATYPE(corvane::TSniPixmap)
Q_DECLARE_METATYPE(corvane::TSniToolTip)

QDBusArgument& operator<<(QDBusArgument& Arg, const corvane::TSniPixmap& P);
const QDBusArgument& operator>>(const QDBusArgument& Arg, corvane::TSniPixmap& P);
QDBusArgument& operator<<(QDBusArgument& Arg, const corvane::TSniToolTip& T);
const QDBusArgument& operator>>(const QDBusArgument& Arg, corvane::TSniToolTip& T);
