// TLS as the socket layer sees it: the texts of fingerprints here, the rest through the
// module that holds OpenSSL (tls_module.h), opened at the first call that needs it.

#include "tls.h"

#include "handle.h"
#include "platform/modules.h"
#include "platform/visible.h"
#include "tls_module.h"
#include "winsock.h"

#include <cctype>
#include <mutex>

namespace corvane::ws {

namespace {

const TTlsHost kHost = {
    .SetLastError = WSASetLastError,
    .ErrorFromErrno = ErrorFromErrno,
    .VisibleName = VisibleName,
};

// The CA file tests set, and the module once it is loaded: a file set before then is given to
// it as it loads.
std::mutex gMutex;
std::string gCaFile;
const TTlsModule* gLoaded = nullptr;

// The module, or nullptr with the reason in Why.
const TTlsModule* Module(std::string* Why = nullptr) {
    static const TTlsModule* module = nullptr;
    static std::string why;
    static std::once_flag once;
    std::call_once(once, [] {
        std::string error;
        auto* entry = reinterpret_cast<decltype(&corvane_tls_module)>(
            ModuleEntry("tls.so", "corvane_tls_module", error));
        if (!entry) {
            why = "TLS is not available: " + error;
            return;
        }
        module = entry(&kHost);
        const std::lock_guard lock(gMutex);
        if (!gCaFile.empty())
            module->SetCaFile(gCaFile);
        gLoaded = module;
    });
    if (Why)
        *Why = why;
    return module;
}

// Only a session the module made is ever passed in, so it is there.
const TTlsModule& Loaded() {
    return *Module();
}

} // namespace

std::string TlsUnavailable() {
    std::string why;
    Module(&why);
    return why;
}

void SetTlsCaFile(const std::string& path) {
    // Not a reason to load the module: one loaded later takes the file then.
    const std::lock_guard lock(gMutex);
    gCaFile = path;
    if (gLoaded)
        gLoaded->SetCaFile(path);
}

TTlsPtr NewTlsClient(int sock, const std::string& host) {
    const TTlsModule* module = Module();
    return TTlsPtr(module ? module->NewClient(sock, host) : nullptr);
}

void TTlsFree::operator()(SSL* ssl) const {
    Loaded().Free(ssl);
}

THandshake TlsHandshake(SSL* ssl, std::string& failure) {
    return Loaded().Handshake(ssl, failure);
}

bool AnsweredPlain(SSL* ssl) {
    return Loaded().AnsweredPlain(ssl);
}

TPeerCertificate PeerCertificate(SSL* ssl) {
    return Loaded().PeerCertificate(ssl);
}

std::string CertificateReason(int error, X509* cert) {
    return Loaded().CertificateReason(error, cert);
}

int TlsPending(SSL* ssl) {
    return Loaded().Pending(ssl);
}

void FillFromTls(Handle* h) {
    Loaded().FillFromTls(h);
}

void FlushTls(Handle* h) {
    Loaded().FlushTls(h);
}

std::string NormalFingerprint(const std::string& text) {
    std::string hex;
    for (const char c : text) {
        if (c == ':' || c == ' ')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
        hex += char(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex.size() == 64 ? hex : std::string();
}

std::string ShownFingerprint(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (i > 0 && i % 2 == 0)
            out += ':';
        out += char(std::toupper(static_cast<unsigned char>(hex[i])));
    }
    return out;
}

} // namespace corvane::ws
