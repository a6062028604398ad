#include "uIdentd.h"

// Placeholder until the ident server lands.

namespace corvane {

TIdentd::TIdentd(TComponent* AOwner) : TComponent(AOwner), FSocket(new TServerSocket(nullptr)) {}
TIdentd::~TIdentd() { delete FSocket; }
std::uint16_t TIdentd::Port() const { return 0; }
void TIdentd::SetPort(std::uint16_t) {}
void TIdentd::SetEnabled(bool) {}
bool TIdentd::Enabled() const { return false; }
void TIdentd::ServerAccept(TObject*, int) {}
void TIdentd::ServerClose(TObject*, int) {}
void TIdentd::ServerRead(TObject*, int) {}
void TIdentd::Answer(TSession*) {}

} // namespace corvane
