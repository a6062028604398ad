#include "appicon.h"

#include <QImageReader>
#include <QPixmap>

// The resources are part of a static library, so nothing would link their registration in
// unless it is called from here; it must be called outside any namespace.
static void RegisterIconResources() {
    Q_INIT_RESOURCE(corvane);
}

namespace corvane {

namespace {

// Read as PNG, with no guessing: a QIcon given the file asks every image format plugin
// whether it knows the bytes, which loads them all (and libjpeg) at start-up.
QPixmap Png(const QString& Path) {
    QImageReader reader(Path, "png");
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

} // namespace

QIcon AppIcon() {
    static const bool registered = (RegisterIconResources(), true);
    (void)registered;
    QIcon icon;
    icon.addPixmap(Png(QStringLiteral(":/corvane/icons/corvane-48.png")));
    icon.addPixmap(Png(QStringLiteral(":/corvane/icons/corvane-128.png")));
    return icon;
}

} // namespace corvane
