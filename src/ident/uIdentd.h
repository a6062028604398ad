#pragma once
// The ident server: answers RFC 1413 queries with the configured system and user name.

#include "net/socket.h"
#include "platform/classes.h"
#include "platform/sysutils.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <vector>

namespace corvane {

// PortPair: the request line as received; IP: the client's dotted address; Reply: the reply
// without its line end.
using TOnReq =
    std::function<void(const AnsiString& PortPair, const AnsiString& IP, const AnsiString& Reply)>;

// What one received byte asks of its session.
enum class TLineAction {
    None,   // gathered, or a CR left out
    Answer, // the LF: answer the line gathered so far
    Close,  // the line would reach the bound: close the connection
};

class TSession : public TObject {
public:
    int Sock = INVALID_SOCKET;
    AnsiString PeerIP;
    AnsiString Line;
};

class TIdentd : public TComponent {
public:
    explicit TIdentd(TComponent* AOwner);
    ~TIdentd() override;

    std::uint16_t Port() const;
    void SetPort(std::uint16_t Value);
    void SetEnabled(bool Value);
    bool Enabled() const;

    AnsiString UserID;
    AnsiString System;
    TOnReq OnRequest;

    // For tests and diagnostics.
    TServerSocket* Socket() const { return FSocket; }
    // The open sessions in accept order; walks them all, so not for the serving path.
    std::vector<TSession*> Sessions();

    // A line that reaches this many bytes (CR bytes not counted) closes its connection.
    static constexpr std::size_t kMaxLine = 1000;
    // Takes one received byte into a session's Line and says what follows; the LF itself is
    // not gathered, and Line keeps its text for the answer.
    static TLineAction TakeByte(AnsiString& Line, char Byte);
    // The reply to the request line Line, without its line end.
    static AnsiString ReplyText(const AnsiString& Line, const AnsiString& System,
                                const AnsiString& UserID);

private:
    void ServerAccept(TObject* Sender, int Sock);
    void ServerClose(TObject* Sender, int Sock);
    void ServerRead(TObject* Sender, int Sock);
    void Answer(TSession& Session);
    // Closes the connection of Sock and frees its session, if it has one.
    void Drop(int Sock);

    TServerSocket* FSocket = nullptr;
    // Accept order in the list; the handle finds its session without a walk, since every
    // received byte is one notification and thousands of idle connections may be open.
    std::list<TSession> FSessions;
    std::unordered_map<int, std::list<TSession>::iterator> FBySock;
};

} // namespace corvane
