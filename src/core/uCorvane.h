#pragma once
// The IRC link session: one client connection that registers, asks for LINKS (or LUSERS)
// when told, collects the names of the RPL_LINKS replies and hands them over at
// RPL_ENDOFLINKS, and tells what the server says of the connection and the network.

#include "net/socket.h"
#include "net_tree.h"
#include "platform/classes.h"
#include "platform/sysutils.h"

#include <cstdint>
#include <functional>

namespace corvane {

using TLinksEvent = std::function<void(TStringList& Links)>;
using TNotifyEvent = std::function<void()>;
using TTextEvent = std::function<void(const AnsiString& Text)>;
using TFailureEvent = std::function<void(const Exception& E)>;
using TNickEvent = std::function<void(const AnsiString& Nick, const AnsiString& Text)>;

class TCorvane : public TObject {
public:
    TCorvane(std::uint16_t APort, const AnsiString& AServer, const AnsiString& AUserName,
             const AnsiString& AHostName, const AnsiString& ARealName, const AnsiString& ANickName);
    ~TCorvane() override;

    // Connects and registers. Synchronous by default: a failure raises ESocketError. With
    // Asynchronous set before, the look-up and the connect run without blocking the thread
    // and a failure after the argument check comes through OnConnectFailed.
    void Connect();
    bool Asynchronous = false;
    void RequestLinks();
    void RequestLusers();
    // A PING of our own, to learn whether the server still answers.
    void SendPing(const AnsiString& Token);
    // Lines received so far: the watch looks whether any came.
    std::uint64_t LinesIn() const { return FLinesIn; }

    TLinksEvent OnLinks;
    // The server refused a LINKS (263 try again, 451 not registered): no listing will come.
    TNotifyEvent OnLinksRefused;
    // The refusal was a 263: the server paces the command.
    bool LastRefusalWasPacing() const { return FLastRefusalPacing; }
    // The answer to a PING, for the message list; it is sent right after.
    TTextEvent OnPong;
    // A progress text for the status line. It must show at once: with a synchronous connect
    // the look-up and the connect block the thread right after some of them.
    TTextEvent OnStatus;
    // The connection stands and the registration has been sent.
    TNotifyEvent OnOpen;
    TFailureEvent OnConnectFailed;
    // The server closed or reset the connection.
    TNotifyEvent OnClosed;
    // 001: registered; the text is the server's name from the welcome's prefix.
    TTextEvent OnWelcome;
    // A nick in use during registration: the nick refused and the one tried now.
    TNickEvent OnNickInUse;
    // 432: the nick and the server's text. Nothing more will register this nick.
    TNickEvent OnNickRefused;
    // An ERROR line, or a numeric that refuses the client: the text after the trailing colon.
    TTextEvent OnServerText;
    // A NOTICE addressed to this client by a server (no user's prefix): its text.
    TTextEvent OnNotice;
    // A 251 whose server count cannot be read (other words, a count outside 1 to 1,000,000):
    // its text.
    TTextEvent OnUnreadableCount;
    // After registration, a numeric that refuses a command other than with 263 (421, 481 and
    // the like): its number, the command it names (421) or empty, and its text.
    std::function<void(int Number, const AnsiString& Command, const AnsiString& Text)> OnRefused;
    // Every nick tried on this connection was in use, kMaxNickTries in a row.
    TNotifyEvent OnNoFreeNick;
    // The server count of a 251 reply.
    std::function<void(int Servers)> OnServerCount;
    // The user count of a 251 reply (visible and invisible), told before its server count.
    std::function<void(int Users)> OnUserCount;
    // The users of a 251's text after the nick: N of "There are N users", and M more of
    // "and M invisible"; nullopt when no such words.
    static std::optional<int> UserCountOf(const AnsiString& TextAfterNick);
    // A plain connection got TLS bytes back: the port wants TLS.
    TNotifyEvent OnTlsAnswer;
    // The TLS handshake begins: the connection stands.
    TNotifyEvent OnHandshake;
    // Whether the server has sent anything on this connection.
    bool HeardAnything() const { return FBytesSeen > 0; }
    // Why the connection ended, as the status says it: "Connection Closed", or the TLS
    // layer's reason for a record it rejected ("TLS error: bad record mac").
    AnsiString CloseText() const;
    // A listing passed the bound and was dropped whole: the number of names it had.
    std::function<void(std::size_t Names)> OnLinksTooLong;

    // A line longer than this without an LF is dropped up to its LF.
    static constexpr std::size_t kMaxLine = 64 * 1024;
    // A listing past either bound is not kept: a hostile server must not grow memory.
    static constexpr std::size_t kMaxLinks = 100000;
    static constexpr std::size_t kMaxLinksBytes = 16 * 1024 * 1024;
    // The uplinks, hop counts and descriptions beside the names have their own bound; past it
    // only the shape is dropped, and the names are compared as always.
    static constexpr std::size_t kMaxShapeBytes = 16 * 1024 * 1024;
    static constexpr std::size_t kMaxInfo = 200;

    // The longest nick the server takes: its 005 NICKLEN, 9 until it announces one.
    int NickLen = 9;
    // The network's name from the server's 005 NETWORK=, empty until it gives one. A longer
    // one is no name: it is shown in lists and notifications and kept in the history.
    const AnsiString& NetworkName() const { return FNetworkName; }
    static constexpr std::size_t kMaxNetworkName = 64;
    const AnsiString& NickName() const { return FNickName; }
    bool Registered() const { return FRegistered; }
    // The nick to try after Nick was refused as in use, Attempt counting from 1; never longer
    // than NickLen.
    static AnsiString NextNick(const AnsiString& Configured, int Attempt, int NickLen);
    static constexpr int kMaxNickTries = 30;

    // For tests: the wire of the session, and its state.
    TClientSocket* Socket() const { return FSocket; }
    const TStringList& Links() const { return FLinks; }
    // The RPL_LINKS lines of the listing OnLinks hands over, a place for each name; empty when
    // the shape passed its bound. Taken once: the session forgets it.
    std::vector<TLinkEntry> TakeShape();
    std::size_t PendingLineSize() const { return FLine.capacity(); }
    void ParseLine(AnsiString S);
    void SocketRead(TObject* Sender, int Sock);
    // Feeds one received byte as SocketRead does with the byte it receives.
    void TakeByte(char Byte);

private:
    void SendCommand(const AnsiString& Command);
    void SocketInfo(TObject* Sender, TInfoType iCode);
    void ShowStatus(const AnsiString& Text);
    void Opened();
    // Lines that are no numeric reply to the parse below: true when taken.
    bool ParseCommand(const AnsiString& S);
    void ParseNumeric(std::int32_t Number, AnsiString& S, const AnsiString& Prefix);
    void AddLink(const AnsiString& Params);
    // Empties the listing being collected, and its bound's counts.
    void ForgetLinks();

    TClientSocket* FSocket = nullptr;
    AnsiString FServer;
    AnsiString FUserName;
    AnsiString FHostName;
    AnsiString FRealName;
    AnsiString FConfiguredNick;
    AnsiString FNickName;
    AnsiString FLine;
    bool FLineTooLong = false;
    bool FRegistered = false;
    bool FLastRefusalPacing = false;
    int FNickAttempt = 0;
    std::uint64_t FLinesIn = 0;
    AnsiString FNetworkName;
    TStringList FLinks;
    int FBytesSeen = 0; // of the first two bytes of the connection
    char FFirstBytes[2] = {};
    std::size_t FLinksBytes = 0;
    std::size_t FLinksDropped = 0;
    std::vector<TLinkEntry> FShape;
    std::size_t FShapeBytes = 0;
    bool FShapeLost = false;
};

// The status text of a progress code.
AnsiString InfoText(TInfoType iCode);
// The text after the first " :" of an IRC line's parameters; the last word when none.
AnsiString TrailingText(const AnsiString& Params);

} // namespace corvane
