#include "appicon.h"

#include <QImageReader>
#include <QPixmap>
#include <future>

// The resources are part of a static library, so nothing would link their registration in
// unless it is called from here; it must be called outside any namespace.
static void RegisterIconResources() {
    Q_INIT_RESOURCE(corvane);
}

namespace corvane {

namespace {

struct TImages {
    QImage Small, Large;
};

void Register() {
    static const bool registered = (RegisterIconResources(), true);
    (void)registered;
}

// Read as PNG, with no guessing: a QIcon given the file asks every image format plugin
// whether it knows the bytes, which loads them all (and libjpeg) at start-up.
QImage Png(const QString& Path) {
    QImageReader reader(Path, "png");
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

TImages Decode() {
    return {Png(QStringLiteral(":/corvane/icons/corvane-48.png")),
            Png(QStringLiteral(":/corvane/icons/corvane-128.png"))};
}

std::future<TImages> gPrepared;

} // namespace

void PrepareAppIcon() {
    Register();
    gPrepared = std::async(std::launch::async, Decode);
}

QIcon AppIcon() {
    Register();
    const TImages images = gPrepared.valid() ? gPrepared.get() : Decode();
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(images.Small));
    icon.addPixmap(QPixmap::fromImage(images.Large));
    return icon;
}

} // namespace corvane
