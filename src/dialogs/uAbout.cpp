#include "uAbout.h"

// Placeholder until the About box lands.

namespace corvane {

TAbout::TAbout(QWidget* owner) : QDialog(owner) {}
int TAbout::ShowModal() { return exec(); }

} // namespace corvane
