#include "net/tls.h"
#include "net/eintr.h"
#include "net/winsock.h"
#include "platform/visible.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

namespace corvane::ws {

namespace {

std::string gCaFile;
SSL_CTX* gContext = nullptr;
int gReasonsIndex = -1;

using TReasons = std::vector<std::string>;

std::string DateOf(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1)
        return "an unknown date";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// The names a certificate is for: its DNS and address entries, else its common name.
std::string NamesOf(X509* cert) {
    std::string names;
    const auto add = [&](const std::string& n) {
        names += (names.empty() ? "" : ", ") + VisibleName(n);
    };
    auto* alt =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
        if (g->type == GEN_DNS) {
            add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                            std::size_t(ASN1_STRING_length(g->d.dNSName))));
        } else if (g->type == GEN_IPADD) {
            const int len = ASN1_STRING_length(g->d.iPAddress);
            const unsigned char* p = ASN1_STRING_get0_data(g->d.iPAddress);
            char text[INET6_ADDRSTRLEN] = {};
            if ((len == 4 && ::inet_ntop(AF_INET, p, text, sizeof text)) ||
                (len == 16 && ::inet_ntop(AF_INET6, p, text, sizeof text)))
                add(text);
        }
    }
    GENERAL_NAMES_free(alt);
    if (names.empty()) {
        // The common name in UTF-8 whatever its string type, zero bytes and all: the text form
        // would cut it at the first.
        const X509_NAME* subject = X509_get_subject_name(cert);
        const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        const ASN1_STRING* cn =
            at < 0 ? nullptr : X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
        unsigned char* utf8 = nullptr;
        const int len = cn ? ASN1_STRING_to_UTF8(&utf8, cn) : -1;
        if (len > 0)
            add(std::string(reinterpret_cast<const char*>(utf8), std::size_t(len)));
        OPENSSL_free(utf8);
    }
    return names.empty() ? "no name" : names;
}

} // namespace

std::string CertificateReason(int error, X509* cert) {
    switch (error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return "self-signed";
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "expired on " + DateOf(cert ? X509_get0_notAfter(cert) : nullptr);
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "not valid before " + DateOf(cert ? X509_get0_notBefore(cert) : nullptr);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "issued for " + (cert ? NamesOf(cert) : std::string("no name"));
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "unknown issuer";
    default:
        return X509_verify_cert_error_string(error);
    }
}

namespace {

// Every failure of the chain is noted and the handshake goes on, so that the box can say all
// that is wrong and the certificate can still be trusted by its fingerprint.
int NoteFailure(int ok, X509_STORE_CTX* store) {
    if (ok)
        return 1;
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* reasons = ssl ? static_cast<TReasons*>(SSL_get_ex_data(ssl, gReasonsIndex)) : nullptr;
    const int error = X509_STORE_CTX_get_error(store);
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    // A name that does not match is the leaf's, whatever cert the store stands at.
    if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH)
        cert = X509_STORE_CTX_get0_cert(store);
    if (reasons) {
        std::string reason = CertificateReason(error, cert);
        if (std::find(reasons->begin(), reasons->end(), reason) == reasons->end())
            reasons->push_back(std::move(reason));
    }
    return 1;
}

SSL_CTX* Context() {
    if (gContext)
        return gContext;
    if (gReasonsIndex < 0)
        gReasonsIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Servers often close without a close_notify; that ends the stream like a plain close.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NoteFailure);
    // The send queue hands the rest of a write to a later call from another place.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const bool loaded = gCaFile.empty()
                            ? SSL_CTX_set_default_verify_paths(ctx) == 1
                            : SSL_CTX_load_verify_locations(ctx, gCaFile.c_str(), nullptr) == 1;
    if (!loaded)
        ERR_clear_error(); // no store at all: every certificate is then of an unknown issuer
    gContext = ctx;
    return ctx;
}

// The socket BIO, but writing with MSG_NOSIGNAL: a server gone before a write must not end the
// program through SIGPIPE, and the signal stays as it is for the program's children.
int WriteNoSignal(BIO* bio, const char* data, int len) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    BIO_clear_retry_flags(bio);
    const ssize_t n = sys::Send(fd, data, std::size_t(len), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_write(bio);
    return int(n);
}

// The first bytes the server sent, kept by the socket BIO: whether its answer began as a TLS
// record tells a plain server from a TLS one that failed.
struct TFirstBytes {
    unsigned char Bytes[2] = {};
    int Seen = 0;
};

int ReadNoted(BIO* bio, char* data, int len) {
    const int n = BIO_meth_get_read(BIO_s_socket())(bio, data, len);
    auto* first = static_cast<TFirstBytes*>(BIO_get_app_data(bio));
    for (int i = 0; first && i < n && first->Seen < 2; ++i)
        first->Bytes[first->Seen++] = static_cast<unsigned char>(data[i]);
    return n;
}

BIO_METHOD* SocketMethod() {
    static BIO_METHOD* method = [] {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        BIO_meth_set_write(m, WriteNoSignal);
        BIO_meth_set_read(m, ReadNoted);
        BIO_meth_set_puts(m, BIO_meth_get_puts(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return m;
    }();
    return method;
}

bool IsAddress(const std::string& host) {
    in6_addr a6{};
    in_addr a4{};
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

} // namespace

void TTlsFree::operator()(SSL* ssl) const {
    delete static_cast<TReasons*>(SSL_get_ex_data(ssl, gReasonsIndex));
    if (BIO* bio = SSL_get_rbio(ssl))
        delete static_cast<TFirstBytes*>(BIO_get_app_data(bio));
    SSL_free(ssl);
}

bool AnsweredPlain(SSL* ssl) {
    BIO* bio = SSL_get_rbio(ssl);
    const auto* first = bio ? static_cast<TFirstBytes*>(BIO_get_app_data(bio)) : nullptr;
    return first && first->Seen > 0 && !IsTlsRecordStart(first->Bytes, first->Seen);
}

void SetTlsCaFile(const std::string& path) {
    gCaFile = path;
    SSL_CTX_free(gContext); // sessions made from it keep their own reference
    gContext = nullptr;
}

TTlsPtr NewTlsClient(int sock, const std::string& typed) {
    // An IPv6 address may come in brackets; the certificate names it without.
    const std::string host = typed.size() > 2 && typed.front() == '[' && typed.back() == ']'
                                 ? typed.substr(1, typed.size() - 2)
                                 : typed;
    SSL_CTX* ctx = Context();
    if (!ctx)
        return nullptr;
    TTlsPtr ssl(SSL_new(ctx));
    if (!ssl)
        return nullptr;
    SSL_set_ex_data(ssl.get(), gReasonsIndex, new TReasons);
    BIO* bio = BIO_new(SocketMethod());
    if (!bio)
        return nullptr;
    BIO_set_fd(bio, sock, BIO_NOCLOSE);
    BIO_set_app_data(bio, new TFirstBytes);
    SSL_set_bio(ssl.get(), bio, bio);
    if (IsAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
    } else {
        // As typed in Server: the name the user means, not a form made from it.
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        SSL_set1_host(ssl.get(), host.c_str());
    }
    SSL_set_connect_state(ssl.get());
    return ssl;
}

THandshake TlsHandshake(SSL* ssl, std::string& failure) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_do_handshake(ssl);
    if (rc == 1)
        return THandshake::Done;
    const int e = SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ)
        return THandshake::WantRead;
    if (e == SSL_ERROR_WANT_WRITE)
        return THandshake::WantWrite;
    const int saved = errno;
    const unsigned long lib = ERR_get_error();
    if (e == SSL_ERROR_SYSCALL || (e == SSL_ERROR_SSL && lib == 0) || e == SSL_ERROR_ZERO_RETURN) {
        // The peer went during the handshake: a close counts as the reset it amounts to.
        WSASetLastError(saved != 0 ? ErrorFromErrno(saved) : WSAECONNRESET);
        failure.clear();
        return THandshake::Failed;
    }
    const char* reason = ERR_reason_error_string(lib);
    failure = reason ? reason : "protocol error";
    WSASetLastError(0);
    return THandshake::Failed;
}

TPeerCertificate PeerCertificate(SSL* ssl) {
    TPeerCertificate out;
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert) {
        out.Reasons.push_back("no certificate");
        return out;
    }
    out.Names = NamesOf(cert);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, EVP_sha256(), md, &n) == 1) {
        static const char digits[] = "0123456789abcdef";
        for (unsigned int i = 0; i < n; ++i) {
            out.Fingerprint += digits[md[i] >> 4];
            out.Fingerprint += digits[md[i] & 15];
        }
    }
    if (const auto* reasons = static_cast<TReasons*>(SSL_get_ex_data(ssl, gReasonsIndex)))
        out.Reasons = *reasons;
    out.Verified = SSL_get_verify_result(ssl) == X509_V_OK && out.Reasons.empty();
    if (!out.Verified && out.Reasons.empty())
        out.Reasons.push_back(X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
    return out;
}

} // namespace corvane::ws
