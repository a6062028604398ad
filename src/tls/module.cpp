// The module's entry: its calls as the socket layer's table, and the layer's calls it makes
// (the last error, the error codes, the visible names) taken from the host.

#include "net/handle.h"
#include "net/tls_module.h"
#include "platform/visible.h"

#include <openssl/ssl.h>

namespace corvane {

namespace {
const ws::TTlsHost* gHost = nullptr;
} // namespace

AnsiString VisibleName(const AnsiString& Name) {
    return gHost->VisibleName(Name);
}

namespace ws {

int ErrorFromErrno(int e) {
    return gHost->ErrorFromErrno(e);
}

void WSASetLastError(int code) {
    gHost->SetLastError(code);
}

namespace {

const TTlsModule kModule = {
    .SetCaFile = SetTlsCaFile,
    .NewClient = [](int Sock,
                    const std::string& Host) { return NewTlsClient(Sock, Host).release(); },
    .Free = [](SSL* Ssl) { TTlsFree()(Ssl); },
    .Handshake = TlsHandshake,
    .AnsweredPlain = AnsweredPlain,
    .PeerCertificate = PeerCertificate,
    .CertificateReason = CertificateReason,
    .Pending = [](SSL* Ssl) { return SSL_pending(Ssl); },
    .FillFromTls = FillFromTls,
    .FlushTls = FlushTls,
};

} // namespace

} // namespace ws

} // namespace corvane

extern "C" __attribute__((visibility("default"))) const corvane::ws::TTlsModule*
corvane_tls_module(const corvane::ws::TTlsHost* Host) {
    corvane::gHost = Host;
    return &corvane::ws::kModule;
}
