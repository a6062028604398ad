#pragma once
// The part of TLS that needs OpenSSL is the module in src/tls, opened at the first TLS
// connection: start-up does not load OpenSSL for a program that may never use it. Its calls
// come as this table; it calls the socket layer back through the host's.

#include "tls.h"

#include <string>

namespace corvane::ws {

struct Handle;

struct TTlsHost {
    void (*SetLastError)(int Code);
    int (*ErrorFromErrno)(int Errno);
    std::string (*VisibleName)(const std::string& Name);
};

// The calls of tls.h and handle.h that the module makes, as they are declared there.
struct TTlsModule {
    void (*SetCaFile)(const std::string& Path);
    SSL* (*NewClient)(int Sock, const std::string& Host);
    void (*Free)(SSL* Ssl);
    THandshake (*Handshake)(SSL* Ssl, std::string& Failure);
    bool (*AnsweredPlain)(SSL* Ssl);
    TPeerCertificate (*PeerCertificate)(SSL* Ssl);
    std::string (*CertificateReason)(int Error, X509* Cert);
    int (*Pending)(SSL* Ssl);
    void (*FillFromTls)(Handle* H);
    void (*FlushTls)(Handle* H);
};

} // namespace corvane::ws

// The module's one entry point.
extern "C" const corvane::ws::TTlsModule* corvane_tls_module(const corvane::ws::TTlsHost* Host);
