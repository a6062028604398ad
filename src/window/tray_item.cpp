/*
 * Shows a tray icon by exporting an object on the session bus that a tray host reads and calls.
 * SetIcon and SetToolTip store the new value in TTrayItem and emit a signal on its adaptor; the
 * host then reads the property back, and the stream operators put the images and the tooltip into
 * bus form. Clicks come the other way, as calls on the adaptor's slots, which pass them to the
 * item's callbacks. The bus name and the object must be in place before the watcher is told of
 * them.
 */
#include "tray_item.h"

#include "platform/report.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QImage>
#include <QtEndian>
#include <atomic>

// The order of the fields is the wire layout, two integers and then the bytes; the reading
// operator below must keep the same order.
QDBusArgument& operator<<(QDBusArgument& Arg, const corvane::TSniPixmap& P) {
    Arg.beginStructure();
    Arg << P.Width << P.Height << P.Argb;
    Arg.endStructure();
    return Arg;
}

const QDBusArgument& operator>>(const QDBusArgument& Arg, corvane::TSniPixmap& P) {
    Arg.beginStructure();
    Arg >> P.Width >> P.Height >> P.Argb;
    Arg.endStructure();
    return Arg;
}

// Streaming Pixmaps uses the TSniPixmap operator for each image, so a change to that layout
// changes this one too.
QDBusArgument& operator<<(QDBusArgument& Arg, const corvane::TSniToolTip& T) {
    Arg.beginStructure();
    Arg << T.IconName << T.Pixmaps << T.Title << T.Text;
    Arg.endStructure();
    return Arg;
}

const QDBusArgument& operator>>(const QDBusArgument& Arg, corvane::TSniToolTip& T) {
    Arg.beginStructure();
    Arg >> T.IconName >> T.Pixmaps >> T.Title >> T.Text;
    Arg.endStructure();
    return Arg;
}

namespace corvane {

// The item's interface on the bus; its properties are read from the item.
class TTrayItemAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ Category)
    Q_PROPERTY(QString Id READ Id)
    Q_PROPERTY(QString Title READ Title)
    Q_PROPERTY(QString Status READ Status)
    Q_PROPERTY(int WindowId READ WindowId)
    Q_PROPERTY(QString IconName READ IconName)
    Q_PROPERTY(corvane::TSniPixmaps IconPixmap READ IconPixmap)
    Q_PROPERTY(QString OverlayIconName READ IconName)
    Q_PROPERTY(corvane::TSniPixmaps OverlayIconPixmap READ NoPixmaps)
    Q_PROPERTY(QString AttentionIconName READ IconName)
    Q_PROPERTY(corvane::TSniPixmaps AttentionIconPixmap READ NoPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ IconName)
    Q_PROPERTY(corvane::TSniToolTip ToolTip READ ToolTip)
    Q_PROPERTY(bool ItemIsMenu READ ItemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ Menu)

public:
    // Qt exports an adaptor with the object that is its parent, so the item is both parent and
    // data source, and deletes the adaptor with itself.
    explicit TTrayItemAdaptor(TTrayItem* Item) : QDBusAbstractAdaptor(Item), FItem(Item) {}

    QString Category() const { return QStringLiteral("ApplicationStatus"); }
    QString Id() const { return QStringLiteral("corvane"); }
    QString Title() const { return QStringLiteral("Corvane"); }
    QString Status() const { return QStringLiteral("Active"); }
    int WindowId() const { return 0; }
    QString IconName() const { return {}; }
    TSniPixmaps IconPixmap() const { return FItem->FPixmaps; }
    TSniPixmaps NoPixmaps() const { return {}; }
    TSniToolTip ToolTip() const { return {{}, {}, FItem->FTitle, {}}; }
    bool ItemIsMenu() const { return false; }
    // No menu over the bus: the host asks for ours with ContextMenu.
    QDBusObjectPath Menu() const { return QDBusObjectPath(QStringLiteral("/NO_DBUSMENU")); }

public Q_SLOTS:
    // The click's position is dropped. The callback is tested first because calling an empty
    // std::function throws.
    void Activate(int, int) {
        Guarded([this] {
            if (FItem->OnActivate)
                FItem->OnActivate();
        });
    }
    void SecondaryActivate(int X, int Y) { Activate(X, Y); }
    void ContextMenu(int X, int Y) {
        Guarded([&] {
            if (FItem->OnContextMenu)
                FItem->OnContextMenu(X, Y);
        });
    }
    // Accepted and ignored, so that a host which sends wheel turns gets a normal reply instead of
    // an unknown-method error.
    void Scroll(int, const QString&) {}

Q_SIGNALS:
    void NewTitle();
    void NewIcon();
    void NewToolTip();
    void NewStatus(const QString& Status);

private:
    TTrayItem* FItem;
};

TTrayItem::TTrayItem(const QDBusConnection& Bus, QObject* Parent)
    : QObject(Parent), FBus(Bus), FAdaptor(new TTrayItemAdaptor(this)),
      FWatcher(new QDBusServiceWatcher(QString::fromLatin1(WatcherService), FBus,
                                       QDBusServiceWatcher::WatchForRegistration, this)) {
    // A static initialiser runs once per process, at the first item. QtDBus must know these types
    // before it can marshal the properties that use them.
    static const bool registered = [] {
        qDBusRegisterMetaType<TSniPixmap>();
        qDBusRegisterMetaType<TSniPixmaps>();
        qDBusRegisterMetaType<TSniToolTip>();
        return true;
    }();
    (void)registered;
    // Counts the items of this process, so each gets its own name: the first one in process 4242
    // is org.kde.StatusNotifierItem-4242-1.
    static std::atomic<int> next{0};
    FService = QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
                   .arg(QCoreApplication::applicationPid())
                   .arg(++next);
    FBus.registerService(FService);
    FBus.registerObject(QString::fromLatin1(Path), this, QDBusConnection::ExportAdaptors);
    // A watcher that restarts (a panel started again) forgets its items.
    connect(FWatcher, &QDBusServiceWatcher::serviceRegistered, this,
            [this] { Guarded([this] { Register(); }); });
    // The connection above reports only later registrations; this call covers a watcher that is
    // already running.
    Register();
}

TTrayItem::~TTrayItem() {
    FBus.unregisterObject(QString::fromLatin1(Path));
    FBus.unregisterService(FService);
}

void TTrayItem::Register() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(WatcherService), QStringLiteral("/StatusNotifierWatcher"),
        QString::fromLatin1(WatcherService), QStringLiteral("RegisterStatusNotifierItem"));
    call << FService;
    // No wait for the answer: a watcher that is not there is no failure.
    FBus.asyncCall(call);
}

TSniPixmaps TTrayItem::Pixmaps(const QIcon& Icon) {
    TSniPixmaps out;
    for (const int size : {16, 22, 32, 48}) {
        const QImage image =
            Icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        TSniPixmap p{image.width(), image.height(), {}};
        // Four bytes a pixel: 16 by 16 takes 1024. The size comes from the image, since an icon
        // may return another size than the one asked for.
        p.Argb.resize(qsizetype(image.width()) * image.height() * 4);
        auto* to = reinterpret_cast<quint32*>(p.Argb.data());
        // Each pixel is turned to big-endian on its way out, so 0xFF2EA043 is stored as the bytes
        // FF 2E A0 43 on any machine.
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                *to++ = qToBigEndian(line[x]);
        }
        out << p;
    }
    return out;
}

// The images are stored before the signal, as the host answers it by reading them. Equal icons are
// not detected: every call converts all sizes and signals again.
void TTrayItem::SetIcon(const QIcon& Icon) {
    FPixmaps = Pixmaps(Icon);
    emit FAdaptor->NewIcon();
}

void TTrayItem::SetToolTip(const QString& Title) {
    if (Title == FTitle)
        return;
    FTitle = Title;
    emit FAdaptor->NewToolTip();
}

} // namespace corvane

#include "tray_item.moc"
