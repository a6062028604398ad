#pragma once
// A TLS server for one connection on 127.0.0.1, on a thread of its own, so that the socket
// layer under test runs on the test's thread meanwhile. Its script gets the connection after
// the handshake (or, when asked, before any), with blocking reads and writes: each SSL_write
// is one TLS record.

#include "support/loopback.h"

#include <QString>
#include <atomic>
#include <csignal>
#include <functional>
#include <openssl/ssl.h>
#include <thread>

class TlsPeer {
public:
    using Script = std::function<void(SSL* ssl, int fd)>;

    TlsPeer(const QString& certFile, const QString& keyFile)
        : FContext(SSL_CTX_new(TLS_server_method())) {
        SSL_CTX_use_certificate_chain_file(FContext, certFile.toLocal8Bit().constData());
        SSL_CTX_use_PrivateKey_file(FContext, keyFile.toLocal8Bit().constData(), SSL_FILETYPE_PEM);
    }
    ~TlsPeer() {
        if (FThread.joinable())
            FThread.join();
        SSL_CTX_free(FContext);
    }
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    std::uint16_t Port() const { return FListener.Port(); }
    bool Finished() const { return FFinished; }

    // Takes one connection; with handshake, runs the server's side of it before script (the
    // script gets nullptr when it failed, or when handshake is false). Once the last has
    // finished, another may be served: a client's next connection waits in the backlog.
    void Serve(Script script, bool handshake = true) {
        if (FThread.joinable())
            FThread.join();
        FFinished = false;
        FThread = std::thread([this, script = std::move(script), handshake] {
            // This side's writes to a client gone fail with EPIPE; the process's signal is the
            // client's own, which must never get it.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            loopback::Fd fd = FListener.Accept();
            if (fd.Valid()) {
                const timeval tv{loopback::kTimeoutMs / 1000, 0};
                ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                SSL* ssl = nullptr;
                if (handshake) {
                    ssl = SSL_new(FContext);
                    SSL_set_fd(ssl, fd.Get());
                    if (SSL_accept(ssl) != 1) {
                        SSL_free(ssl);
                        ssl = nullptr;
                    }
                }
                script(ssl, fd.Get());
                if (ssl)
                    SSL_free(ssl);
            }
            FFinished = true;
        });
    }

    // A whole line from the client (without its LF), or what came before an error.
    static std::string ReadLine(SSL* ssl) {
        std::string line;
        char c;
        while (SSL_read(ssl, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    // data in records of at most record bytes.
    static bool Write(SSL* ssl, const std::string& data, std::size_t record) {
        for (std::size_t at = 0; at < data.size(); at += record) {
            const int n = int(std::min(record, data.size() - at));
            if (SSL_write(ssl, data.data() + at, n) != n)
                return false;
        }
        return true;
    }

private:
    loopback::Listener FListener;
    SSL_CTX* FContext;
    std::thread FThread;
    std::atomic<bool> FFinished{false};
};
