#pragma once
// TLS for the client socket, over OpenSSL: the handshake on the connection's own descriptor,
// the certificate check against the system's trust store and the host name as typed, and
// what a certificate that fails the check is shown by. Once the handshake is done the layer
// in winsock.h reads and writes through the TLS session (AttachTls), below every reader.

#include <memory>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct x509_st X509;

namespace corvane::ws {

struct TTlsFree {
    void operator()(SSL* ssl) const;
};
using TTlsPtr = std::unique_ptr<SSL, TTlsFree>;

// The CA certificates to check against instead of the system's store (a file of PEM
// certificates), for tests; empty restores the system's store.
void SetTlsCaFile(const std::string& path);

// Why TLS cannot be used here, in one line: its module (and OpenSSL with it) could not be
// loaded. Empty when it can; the first call loads it.
std::string TlsUnavailable();

// The client side of a TLS session on the connected socket sock: TLS 1.2 or newer, SNI with
// host unless it is an address, the certificate checked for host. nullptr when OpenSSL
// cannot make one.
TTlsPtr NewTlsClient(int sock, const std::string& host);
// Decrypted bytes the session holds that no read has taken yet.
int TlsPending(SSL* ssl);

enum class THandshake {
    Done,
    WantRead,
    WantWrite,
    Failed, // the reason in the out text; the last error is set for a reset or a close
};
// One step of the handshake on a non-blocking socket (or the whole one on a blocking socket).
THandshake TlsHandshake(SSL* ssl, std::string& failure);

// Whether the first Count (0 to 2) bytes of a server's answer can begin a TLS record; no
// bytes yet can.
inline bool IsTlsRecordStart(const unsigned char* Bytes, int Count) {
    // A record begins with its type (change_cipher_spec 20 to heartbeat 24) and the major
    // version 3; IRC text begins with ':' or a letter.
    if (Count < 1 || Bytes[0] < 20 || Bytes[0] > 24)
        return Count < 1;
    return Count < 2 || Bytes[1] == 3;
}
// The server answered the handshake with bytes that begin no TLS record: a plain server.
bool AnsweredPlain(SSL* ssl);

// What the check found of the peer's certificate.
struct TPeerCertificate {
    bool Verified = false;
    // SHA-256 of the certificate's DER bytes, lower-case hex without separators.
    std::string Fingerprint;
    // Why it failed, in words: "self-signed", "expired on 2020-01-02", "issued for a.net,
    // b.net", "unknown issuer".
    std::vector<std::string> Reasons;
    // The names it is for (DNS and address entries, else its common name), visible forms.
    std::string Names;
};
TPeerCertificate PeerCertificate(SSL* ssl);
// The reason the check gives for its error (an X509_V_ERR_ code) on cert. The certificate's
// names are the peer's words: each is in its visible form, so none can break the line or
// turn it around.
std::string CertificateReason(int error, X509* cert);

// Lower-case hex without separators from a text with or without colons and of any case;
// empty when the text is no SHA-256 fingerprint.
std::string NormalFingerprint(const std::string& text);
// AB:CD:... as a fingerprint is usually shown.
std::string ShownFingerprint(const std::string& hex);

} // namespace corvane::ws
