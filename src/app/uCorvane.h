#pragma once
// The IRC link session: one client connection that registers, asks for LINKS when told,
// collects the names of the RPL_LINKS replies and hands them over at RPL_ENDOFLINKS.

#include "net/socket.h"
#include "platform/classes.h"
#include "platform/sysutils.h"

#include <cstdint>
#include <functional>

namespace corvane {

using TLinksEvent = std::function<void(TStringList& Links)>;
using TNotifyEvent = std::function<void()>;
using TTextEvent = std::function<void(const AnsiString& Text)>;

class TCorvane : public TObject {
public:
    TCorvane(std::uint16_t APort, const AnsiString& AServer, const AnsiString& AUserName,
             const AnsiString& AHostName, const AnsiString& ARealName, const AnsiString& ANickName);
    ~TCorvane() override;

    void Connect();
    void RequestLinks();

    TLinksEvent OnLinks;
    // The server refused a LINKS (263 try again, 451 not registered): no listing will come.
    TNotifyEvent OnLinksRefused;
    // The answer to a PING, for the message list; it is sent right after.
    TTextEvent OnPong;
    // A progress text for the status line. It must show at once: the look-up and the connect
    // block the thread right after some of them.
    TTextEvent OnStatus;

    // A line longer than this without an LF is dropped up to its LF.
    static constexpr std::size_t kMaxLine = 64 * 1024;

    // For tests: the wire of the session, and its state.
    TClientSocket* Socket() const { return FSocket; }
    const TStringList& Links() const { return FLinks; }
    std::size_t PendingLineSize() const { return FLine.capacity(); }
    void ParseLine(AnsiString S);
    void SocketRead(TObject* Sender, int Sock);
    // Feeds one received byte as SocketRead does with the byte it receives.
    void TakeByte(char Byte);

private:
    void SendCommand(const AnsiString& Command);
    void SocketInfo(TObject* Sender, TInfoType iCode);
    void ShowStatus(const AnsiString& Text);

    TClientSocket* FSocket = nullptr;
    AnsiString FServer;
    AnsiString FUserName;
    AnsiString FHostName;
    AnsiString FRealName;
    AnsiString FNickName;
    AnsiString FLine;
    bool FLineTooLong = false;
    TStringList FLinks;
};

// The status text of a progress code.
AnsiString InfoText(TInfoType iCode);

} // namespace corvane
