#pragma once
// The ident server: answers RFC 1413 queries with the configured system and user name.

#include "net/socket.h"
#include "platform/classes.h"
#include "platform/sysutils.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

class QTimer;

namespace corvane {

// PortPair: the request line as received; IP: the client's dotted address; Reply: the reply
// without its line end.
using TOnReq =
    std::function<void(const AnsiString& PortPair, const AnsiString& IP, const AnsiString& Reply)>;

// What one received byte asks of its session.
enum class TLineAction {
    None,   // gathered, or a CR left out
    Answer, // the LF: answer the line gathered so far
    Close,  // the line would pass the bound: the error reply, and close the connection
};

class TSession : public TObject {
public:
    int Sock = INVALID_SOCKET;
    AnsiString PeerIP;
    AnsiString Line;
    // The accept or the last byte received.
    std::chrono::steady_clock::time_point LastActive;
    // Queries answered from the bytes at hand; past the bound the rest waits a turn.
    std::size_t AnsweredThisTurn = 0;
    bool Deferred = false;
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
    // A query refused with kErrorReply (its line past the bound); IP: the client's address.
    std::function<void(const AnsiString& IP)> OnRefused;

    // For tests and diagnostics.
    TServerSocket* Socket() const { return FSocket; }
    // The open sessions, the quietest first; walks them all, so not for the serving path.
    std::vector<TSession*> Sessions();

    // A line may hold this many bytes (CR bytes not counted); one more closes its connection
    // after kErrorReply.
    static constexpr std::size_t kMaxLine = 1024;
    static constexpr const char* kErrorReply = "0, 0 : ERROR : INVALID-PORT";
    // Open connections at most: one more closes the one idle longest, if it has been quiet
    // for EvictAfter at least and has nothing unread; otherwise the new one waits in the
    // backlog until one ends or falls quiet.
    static constexpr std::size_t kMaxSessions = 256;
    // Queries one connection may have answered before the loop gets a turn: an IRC server
    // asks one, and a flood of queries on every connection at once is then a few ms a turn.
    static constexpr std::size_t kAnswersPerTurn = 4;
    std::size_t MaxSessions = kMaxSessions;
    // A connection quiet for this long is closed.
    std::chrono::milliseconds IdleTimeout{60000};
    std::chrono::milliseconds EvictAfter{1000};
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
    // What a byte of Session asked for; false when the session went meanwhile (or the server).
    bool Act(TSession& Session, TLineAction Action);
    void Answer(TSession& Session);
    // Closes the connection of Sock and frees its session, if it has one.
    void Drop(int Sock);
    // Closes the connections quiet for IdleTimeout, and one quiet for EvictAfter when a
    // connection waits for room.
    void Sweep();
    void AcceptWaiting();
    // The connections that waited for the loop's turn go on, each with a fresh bound.
    void Resume();
    // The session quiet longest that may be closed for a newcomer, if there is one.
    TSession* Evictable();

    TServerSocket* FSocket = nullptr;
    QTimer* FSweep = nullptr;
    QTimer* FResume = nullptr; // fires once the loop has had its turn
    std::vector<int> FDeferred;
    // False once the server is gone: a handler of OnRequest may destroy it.
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
    bool FAcceptWaiting = false; // a connection waits for room, its FD_ACCEPT not yet taken
    // Ordered by the last byte received, the quietest first; the handle finds its session
    // without a walk, since every received byte is one notification.
    std::list<TSession> FSessions;
    std::unordered_map<int, std::list<TSession>::iterator> FBySock;
};

} // namespace corvane
