// Read path: a loopback peer sends a listing of 10,000 RPL_LINKS lines and an RPL_ENDOFLINKS.
// Times a real session from the first byte sent to OnLinks, and, in the same run over the same
// bytes, a reference reader as a fast client reads: recv into 64 KiB, memchr for LF, each
// line's head compared where it lies, nothing copied. Both clocks start at the peer's send.
// The session also reads the listing over TLS (TLS 1.3, the peer's certificate trusted by its
// fingerprint), beside the plain session of the same run.

#include "core/uCorvane.h"
#include "net/socket.h"
#include "window/uMain.h"

#include <QApplication>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLines = 10000;

// The reference reader stops at the first line whose head equals its kEnd, so the hub's name and
// the 365 here must match that string. If they differ, it goes on reading while the peer waits for
// it to close, and neither ends. Each line holds a single LF, which makes kLines + 1 lines to
// count.
std::string Listing() {
    std::string s;
    for (int i = 0; i < kLines; ++i)
        s += ":hub.bench.net 364 Pelmor leaf" + std::to_string(i) +
             ".bench.net hub.bench.net :1 A leaf server of the bench network\r\n";
    s += ":hub.bench.net 365 Pelmor * :End of LINKS list\r\n";
    return s;
}

// Accepts one client, reads until it has sent "LINKS\r\n" (or nothing, for the plain reader),
// notes the time and sends the listing.
class Peer {
public:
    // Data is kept by reference and the TLS context is borrowed, so both must outlive the Peer.
    // The socket already listens when the constructor returns, so a client may connect before the
    // thread reaches accept.
    explicit Peer(const std::string& data, SSL_CTX* tls = nullptr) : data_(data), tls_(tls) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // The address was bound with port 0, which lets the system pick a free port; getsockname
        // reads back which one.
        port_ = ntohs(a.sin_port);
    }
    // The join waits for the thread, which reads until its client closes. The client's end must
    // therefore be closed before the Peer goes out of scope.
    ~Peer() {
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Meaningful only once the client has received some of the listing, since the thread stores
    // the time just before its first write.
    Clock::time_point start() const { return start_.load(); }

    void serve(bool waitForLinks) {
        thread_ = std::thread([this, waitForLinks] {
            // This side's writes to a client gone fail with EPIPE; the process's signal is the
            // client's own, which must never get it.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            // SSL_write has no counterpart to MSG_NOSIGNAL, so the TLS path depends on this mask.
            // It holds for this thread alone.
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            const int c = ::accept(fd_, nullptr, nullptr);
            SSL* ssl = nullptr;
            if (tls_) {
                ssl = SSL_new(tls_);
                SSL_set_fd(ssl, c);
                SSL_accept(ssl);
            }
            const auto in = [&](char* b, std::size_t n) -> long {
                return ssl ? SSL_read(ssl, b, int(n)) : long(::recv(c, b, n, 0));
            };
            std::string got;
            char buf[4096];
            // The search runs over all that has come so far, because a receive may end in the
            // middle of the command.
            while (waitForLinks && got.find("LINKS\r\n") == std::string::npos) {
                const long n = in(buf, sizeof buf);
                if (n <= 0)
                    break;
                got.append(buf, std::size_t(n));
            }
            // The TLS handshake and whatever the client sent up to LINKS are over by now, so
            // neither counts in the measured time.
            start_ = Clock::now();
            std::size_t off = 0;
            while (off < data_.size()) {
                // 16384 bytes is the most plaintext one TLS record carries. The plain send ignores
                // this limit and offers all that is left; either way the offset moves only by what
                // was accepted.
                const std::size_t chunk = std::min<std::size_t>(data_.size() - off, 16384);
                const long n =
                    ssl ? SSL_write(ssl, data_.data() + off, int(chunk))
                        : long(::send(c, data_.data() + off, data_.size() - off, MSG_NOSIGNAL));
                if (n <= 0)
                    break;
                off += std::size_t(n);
            }
            // Keep the connection until the reader is done with it.
            while (in(buf, sizeof buf) > 0) {
            }
            if (ssl)
                SSL_free(ssl);
            ::close(c);
        });
    }

private:
    const std::string& data_;
    SSL_CTX* tls_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Written by the peer's thread and read by the measuring one, hence atomic.
    std::atomic<Clock::time_point> start_{};
    std::thread thread_;
};

// The peer's side of TLS: a fresh key and a self-signed certificate, and its fingerprint.
struct TlsServer {
    SSL_CTX* ctx = nullptr;
    std::string fingerprint;

    TlsServer() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // X.509 versions count from zero, so 2 means version 3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
        // The issuer is the certificate's own subject, and its own key signs it below, which makes
        // it self-signed.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        // The fingerprint is the SHA-256 of the whole certificate as 64 lowercase hex digits
        // without separators: a byte of 10 gives "0a".
        X509_digest(cert, EVP_sha256(), md, &n);
        for (unsigned int i = 0; i < n; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", md[i]);
            fingerprint += hex;
        }
        // The context holds its own references to the certificate and the key, so these can be
        // released here.
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    ~TlsServer() { SSL_CTX_free(ctx); }
};

// Gives the ms from the peer's first write to OnLinks, and the number of names in the listing. The
// session is declared after the peer and so is destroyed before it.
double SessionRun(const std::string& data, std::size_t& names, const TlsServer* tls = nullptr) {
    Peer peer(data, tls ? tls->ctx : nullptr);
    peer.serve(true);
    TCorvane session(peer.port(), "127.0.0.1", "Pelmor", "bench", "Pelmor", "Pelmor");
    if (tls) {
        session.Socket()->UseTls = true;
        session.Socket()->TrustedFingerprints = {tls->fingerprint};
    }
    bool done = false;
    Clock::time_point end;
    session.OnLinks = [&](TStringList& links) {
        // The clock is read before anything else, so the callback's own work is not timed.
        end = Clock::now();
        names = links.size();
        done = true;
    };
    session.Connect();
    session.RequestLinks();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    session.Socket()->Disconnect();
    return std::chrono::duration<double, std::milli>(end - peer.start()).count();
}

double ReferenceRun(const std::string& data, std::size_t& lines) {
    static constexpr char kEnd[] = ":hub.bench.net 365 ";
    constexpr std::size_t kEndLen = sizeof kEnd - 1;
    Peer peer(data);
    peer.serve(false);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(peer.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<char> buf(64 * 1024);
    // Of a line that a receive splits, only its head, as much as the comparison needs.
    std::string carry;
    carry.reserve(kEndLen);
    bool split = false;
    lines = 0;
    bool done = false;
    while (!done) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        const char* p = buf.data();
        const char* stop = p + n;
        while (!done) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', std::size_t(stop - p)));
            const std::size_t len = std::size_t((lf ? lf : stop) - p);
            // The carry never grows past the 19 characters of kEnd. If a receive ends after
            // ":hub.be", those 7 are kept and the next receive adds at most 12 more.
            if (split || !lf)
                carry.append(p, std::min(len, kEndLen - carry.size()));
            // A receive that ends exactly on an LF also comes here, with nothing left to scan. The
            // next line is then compared through a carry that starts empty, with the same result.
            if (!lf) {
                split = true;
                break;
            }
            // The length test keeps memcmp within the line when that is shorter than kEnd.
            done = split ? carry == kEnd : len >= kEndLen && std::memcmp(p, kEnd, kEndLen) == 0;
            split = false;
            carry.clear();
            // The end line is counted too, so a full listing gives 10,001.
            ++lines;
            p = lf + 1;
        }
    }
    const Clock::time_point end = Clock::now();
    ::close(fd);
    return std::chrono::duration<double, std::milli>(end - peer.start()).count();
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SocketStartup();
    Main = new TMain();
    const std::string data = Listing();
    const int rounds = 7;
    const TlsServer tls;
    std::vector<double> session, reference, overTls;
    std::size_t names = 0, lines = 0, tlsNames = 0;
    // The three kinds of run alternate within each round, so a slow spell of the machine does not
    // fall on one kind alone.
    for (int i = 0; i < rounds; ++i) {
        session.push_back(SessionRun(data, names));
        reference.push_back(ReferenceRun(data, lines));
        overTls.push_back(SessionRun(data, tlsNames, &tls));
    }
    std::sort(session.begin(), session.end());
    std::sort(reference.begin(), reference.end());
    std::sort(overTls.begin(), overTls.end());
    // With 7 rounds the sorted index 3 is the true middle; an even number would have none.
    const double s = session[rounds / 2];
    const double r = reference[rounds / 2];
    const double t = overTls[rounds / 2];
    const double bytes = double(data.size());
    // 1 ms is 1e6 ns, so 2 ms over 1,000,000 bytes gives 2 ns per byte.
    auto nsPerByte = [bytes](double ms) { return ms * 1e6 / bytes; };
    std::printf("read path: %d RPL_LINKS lines + RPL_ENDOFLINKS, %zu bytes, median of %d\n", kLines,
                data.size(), rounds);
    std::printf("  session (first byte sent to OnLinks, %zu names):   %8.2f ms  %6.2f ns/byte\n",
                names, s, nsPerByte(s));
    std::printf("  reference (recv 64 KiB, memchr LF, no copies, %zu lines): %8.2f ms  %6.2f "
                "ns/byte\n",
                lines, r, nsPerByte(r));
    std::printf("  ratio session / reference: %.2f (target: at most 10)\n", s / r);
    std::printf("  session over TLS (%zu names):                       %8.2f ms  %6.2f ns/byte\n",
                tlsNames, t, nsPerByte(t));
    std::printf("  ratio TLS / plain session: %.2f (target: at most 1.5)\n", t / s);
    delete Main;
    // The exit code depends on the counts of the last round only. The ratios and their targets are
    // printed but do not make the run fail.
    return names == std::size_t(kLines) && lines == std::size_t(kLines + 1) &&
                   tlsNames == std::size_t(kLines)
               ? 0
               : 1;
}
