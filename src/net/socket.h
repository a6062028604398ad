#pragma once
// The socket components: the common core with its notification dispatch, the connecting
// socket and the listening socket, over the layer in winsock.h.

#include "platform/classes.h"
#include "platform/messages.h"
#include "platform/sysutils.h"
#include "tls.h"
#include "winsock.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace corvane {

constexpr std::uint32_t WM_SOCKET = WM_USER + 10;

using ws::INVALID_SOCKET;
using ws::SOCKET_ERROR;

using ws::FD_ACCEPT;
using ws::FD_CLOSE;
using ws::FD_CONNECT;
using ws::FD_READ;
using ws::FD_WRITE;

// What a connection is registered for: every event, as Winsock's users ask for it.
constexpr long kConnectionEvents =
    FD_READ | FD_WRITE | ws::FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
// What a listening socket is registered for: every event but FD_CONNECT. The connections it
// accepts inherit it.
constexpr long kListeningEvents = FD_READ | FD_WRITE | ws::FD_OOB | FD_ACCEPT | FD_CLOSE;

enum TInfoType : std::uint8_t {
    itConnecting = 0,
    itResolving = 1,
    itConnected = 2,
    itClosed = 3,
    itAccept = 4,
    itHandshake = 5, // a TLS handshake runs, after itConnected
};

using TInfo = std::function<void(TObject* Sender, TInfoType iCode)>;
using TSock = std::function<void(TObject* Sender, int Sock)>;
using TReadWrite = std::function<void(std::int32_t NrBytes)>;
using TErrorEvent = std::function<void(TObject* Sender, const Exception& E)>;

class ESocketError : public Exception {
public:
    // Msg, CR, "Winsock Error : " and the text of the last error, which this clears.
    explicit ESocketError(const AnsiString& Msg);
    const char* ClassName() const noexcept override { return "ESocketError"; }
    // The layer's error code the message names (0 when none was set).
    int Code() const noexcept { return FCode; }

private:
    ESocketError(const AnsiString& Msg, int Code);
    int FCode = 0;
};

ESocketError SocketError(const AnsiString& Msg);

// A TLS connect met a certificate that fails the check and is not trusted by its fingerprint.
class ECertificateError : public Exception {
public:
    ECertificateError(const AnsiString& Host, std::uint16_t Port, std::string Fingerprint,
                      std::vector<std::string> Reasons);
    const char* ClassName() const noexcept override { return "ECertificateError"; }
    // "<host>:<port>", as the trust is kept.
    AnsiString Key;
    // Lower-case hex of the SHA-256 of the certificate.
    std::string Fingerprint;
    std::vector<std::string> Reasons;
    // The names it is for, in their visible forms.
    std::string Names;
    // The words for the box: why it fails and its fingerprint; Changed when another
    // certificate was trusted for the server before.
    static AnsiString Text(const AnsiString& Key, const std::string& Fingerprint,
                           const std::vector<std::string>& Reasons, bool Changed);
};
// A TLS connect that the server answered in plain text: the port does not speak TLS.
class EPlainAnswer : public Exception {
public:
    EPlainAnswer();
    const char* ClassName() const noexcept override { return "EPlainAnswer"; }
};
// The text of the calling thread's last error; clears it.
AnsiString ErrorText();
// The text a code stands for.
AnsiString ErrorTextOf(int code);

// The local host name found at start-up, or "ERROR".
const AnsiString& LocalName();
// Start-up of the layer: false when sockets cannot be used (the program then ends with 0).
// Nothing needs shutting down over POSIX sockets.
bool SocketStartup();

class TBaseSocket : public TComponent {
public:
    explicit TBaseSocket(TComponent* AOwner);
    ~TBaseSocket() override;

    void WndProc(TMessage& Message);
    int NewSocket();
    void DoInfo(TInfoType Code);
    void CloseSocket(int& Sock);
    void SendLine(int Sock, const AnsiString& Text);
    std::int32_t RecvBuf(int Sock, void* Buf, std::int32_t Count);

    HWND WindowHandle() const { return FWindowHandle; }

protected:
    // The one-byte receive of the usual reader from the bytes held for Sock while its FD_READ
    // is dispatched here (the held-bytes rule, ws::THeld), without a call into the layer.
    bool TakeHeld(int Sock, void* Buf) {
        if (Sock != FHeldSock || !FHeld || FHeld->next == FHeld->end)
            return false;
        *static_cast<char*>(Buf) = *FHeld->next++;
        FHeld->received = true;
        return true;
    }

    sockaddr_in FSockAddr{};

public:
    bool Blocking = false;

protected:
    bool FConnected = false;

public:
    TReadWrite Reading;
    TReadWrite Writing;

protected:
    HWND FWindowHandle = 0;

public:
    AnsiString Address = "127.0.0.1";
    AnsiString Port = "0";
    TInfo OnInfo;
    TSock OnOpen;
    TSock OnClose;
    TSock OnRead;
    TSock OnWrite;
    TSock OnAccept;
    char TerminationChar = '\0';

protected:
    // The FD_CONNECT of a TLS connect: itConnected was told before its handshake.
    bool FConnectedTold = false;

private:
    // One per WndProc running on this component; the destructor marks them all, since a
    // handler may destroy the component that is dispatching to it.
    struct TDispatchFrame {
        bool destroyed = false;
        TDispatchFrame* outer = nullptr;
        ws::THeld* outerHeld = nullptr;
        int outerHeldSock = INVALID_SOCKET;
    };
    TDispatchFrame* FFrames = nullptr;
    // The held bytes of the FD_READ being dispatched (a handler's own loop may dispatch
    // another socket's meanwhile: the frames restore it).
    ws::THeld* FHeld = nullptr;
    int FHeldSock = INVALID_SOCKET;
};

class TClientSocket : public TBaseSocket {
public:
    explicit TClientSocket(TComponent* AOwner);
    ~TClientSocket() override;

    bool Connected() const { return FConnected; }
    void SetConnected(bool Value);
    // Asynchronous: returns after itResolving; the outcome comes later on this thread, as
    // OnOpen or as OnError. Otherwise the same steps, waited for: it returns after OnOpen, or
    // raises what OnError would be given. A Connect replaces an attempt still under way.
    void Connect();
    // Also abandons an asynchronous Connect under way: nothing more of it is reported.
    void Disconnect();

    // Connect returns at once; the result comes later on this thread.
    bool Asynchronous = false;
    // The failure of an asynchronous Connect, with the exception the synchronous one raises.
    TErrorEvent OnError;
    // An asynchronous Connect has its address: the connect itself begins.
    std::function<void(TObject* Sender)> OnResolved;
    // An asynchronous Connect is under way.
    bool Connecting() const;

    // The connection is TLS: after the connect, a handshake (itHandshake) and the check of the
    // server's certificate for Address; the readers and writers see plain bytes.
    bool UseTls = false;
    // The addresses of a name are tried in turn, the families alternating, each after the one
    // before has failed or this long has passed, whichever comes first; the first to connect
    // is taken and the others are closed. A family that drops packets costs this delay, not
    // the kernel's minutes.
    static constexpr std::chrono::milliseconds kConnectStagger{250};
    // Fingerprints (SHA-256, lower-case hex) of certificates accepted although they fail the
    // check: ECertificateError otherwise.
    std::vector<std::string> TrustedFingerprints;

    using TBaseSocket::RecvBuf;
    using TBaseSocket::SendLine;
    // Inline for the reader that takes a byte a notification: the layer holds it already.
    std::int32_t RecvBuf(void* Buf, std::int32_t Count) {
        if (Count == 1 && !Reading && TakeHeld(FSock, Buf))
            return 1;
        return TBaseSocket::RecvBuf(FSock, Buf, Count);
    }
    void SendLine(const AnsiString& Text);

    int Sock() const { return FSock; }
    // After the close of a TLS connection: the record the session rejected, or empty.
    std::string TlsFailure() const;

protected:
    int FSock = INVALID_SOCKET;

private:
    struct TAttempt;
    // Held by the socket alone; the look-up and the notifier reach it through weak pointers,
    // so dropping it abandons the attempt.
    std::shared_ptr<TAttempt> FAttempt;

    std::uint16_t PortNumber() const;
    void Abandon();
    void Resolved(const std::vector<ws::TAddress>& Addresses, int error);
    // Begins the connect to the next address while the earlier ones go on; the failure of the
    // last one is the error.
    void StartNext();
    // The next address is tried after kConnectStagger unless a connect completes first.
    void StaggerNext();
    // A connect under way has completed, or failed.
    void RacerDone(int Sock);
    // Sock connected first: the others go, the connection is this socket's.
    void Won(int Sock);
    void Established();
    void HandshakeStep();
    // The certificate check after the handshake; false when it failed (OnError has run).
    bool CertificateAccepted(SSL* Tls);
    // A certificate that passed the check, or one whose fingerprint the user trusts.
    bool Trusted(const ws::TPeerCertificate& Cert) const;
    // Registration for notifications, the TLS session handed to the layer, FD_CONNECT.
    void Opened(ws::TTlsPtr Tls);
    using TStep = void (TClientSocket::*)();
    // Step runs when FSock is readable (else writable): through the loop, or in a Connect
    // that waits for its outcome.
    void WaitFor(bool Readable, TStep Step);
    // The failure goes to OnError, or to the caller of a Connect that waits.
    void Failed(std::exception_ptr E);
    bool FWaitsHere = false;
    std::exception_ptr FFailure;
};

class TServerSocket : public TBaseSocket {
public:
    explicit TServerSocket(TComponent* AOwner);
    ~TServerSocket() override;

    bool Listening() const { return FListening; }
    void SetListening(bool Value);
    void Listen();
    void StopListening();
    // The new connection's handle; the peer's address record goes to Addr.
    int Accept(sockaddr_in& Addr);
    AnsiString PeerAddress(int Sock);

    int MaxPending = 5;
    int Sock() const { return FSock; }

protected:
    bool FListening = false;
    int FSock = INVALID_SOCKET;
    bool FDualStack = false; // the listening socket takes IPv6 and IPv4
};

} // namespace corvane
