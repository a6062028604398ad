#include "appicon.h"

// The resources are part of a static library, so nothing would link their registration in
// unless it is called from here; it must be called outside any namespace.
static void RegisterIconResources() {
    Q_INIT_RESOURCE(corvane);
}

namespace corvane {

QIcon AppIcon() {
    static const bool registered = (RegisterIconResources(), true);
    (void)registered;
    QIcon icon;
    icon.addFile(QStringLiteral(":/corvane/icons/corvane-48.png"), QSize(48, 48));
    icon.addFile(QStringLiteral(":/corvane/icons/corvane-128.png"), QSize(128, 128));
    return icon;
}

} // namespace corvane
