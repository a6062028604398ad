#include "uCorvane.h"

namespace corvane {

namespace {

// Removes everything up to and including the first blank; nothing when there is none.
void RemoveThroughBlank(AnsiString& s) {
    const std::size_t blank = s.find(' ');
    if (blank != AnsiString::npos)
        s.erase(0, blank + 1);
}

// The text before the first blank; empty when there is none.
AnsiString BeforeBlank(const AnsiString& s) {
    const std::size_t blank = s.find(' ');
    return blank == AnsiString::npos ? AnsiString() : s.substr(0, blank);
}

} // namespace

AnsiString InfoText(TInfoType iCode) {
    switch (iCode) {
    case itConnecting:
        return "Connecting...";
    case itResolving:
        return "Looking up hostname";
    case itConnected:
        return "Connected";
    case itClosed:
        return "Connection Closed";
    default:
        return "";
    }
}

TCorvane::TCorvane(std::uint16_t APort, const AnsiString& AServer, const AnsiString& AUserName,
                   const AnsiString& AHostName, const AnsiString& ARealName,
                   const AnsiString& ANickName)
    : FServer(UpperCase(AServer)), FUserName(AUserName), FHostName(AHostName), FRealName(ARealName),
      FNickName(ANickName) {
    FSocket = new TClientSocket(nullptr);
    FSocket->Port = IntToStr(APort);
    FSocket->Address = AServer;
    FSocket->OnRead = [this](TObject* Sender, int Sock) { SocketRead(Sender, Sock); };
    FSocket->OnInfo = [this](TObject* Sender, TInfoType iCode) { SocketInfo(Sender, iCode); };
    FSocket->TerminationChar = '\n';
}

TCorvane::~TCorvane() {
    delete FSocket;
}

void TCorvane::Connect() {
    FSocket->SetConnected(true);
    ShowStatus("Login in...");
    SendCommand("USER " + FUserName + " " + FHostName + " " + FHostName + " :" + FRealName);
    SendCommand("NICK " + FNickName);
    ShowStatus("Loged in..");
}

void TCorvane::RequestLinks() {
    FLinks.clear();
    SendCommand("LINKS");
}

void TCorvane::SendCommand(const AnsiString& Command) {
    FSocket->SendLine(Command + "\r");
}

void TCorvane::SocketRead(TObject*, int) {
    char byte = 0;
    FSocket->RecvBuf(&byte, 1);
    TakeByte(byte);
}

void TCorvane::TakeByte(char Byte) {
    if (Byte == '\n') {
        const bool dropped = FLineTooLong;
        FLineTooLong = false;
        AnsiString line;
        line.swap(FLine);
        if (!dropped)
            ParseLine(std::move(line));
        return;
    }
    if (Byte == '\r' || FLineTooLong)
        return;
    if (FLine.size() == FLine.capacity() && FLine.capacity() > kMaxLine / 2) {
        // The string would double its room to nearly twice the bound, for a line that is void
        // at the bound: a fresh one gets exactly the room the line may still use.
        AnsiString room;
        room.reserve(kMaxLine);
        room = FLine;
        FLine.swap(room);
    }
    FLine += Byte;
    if (FLine.size() >= kMaxLine) {
        // A hostile server must not grow memory without end: the line is void.
        FLineTooLong = true;
        AnsiString().swap(FLine);
    }
}

void TCorvane::ParseLine(AnsiString S) {
    if (S.empty())
        return;

    // PING [":"]<token>, with no prefix: answered with the token, which servers that check
    // it need before they complete the registration.
    {
        const std::size_t start = S[0] == ':' ? 1 : 0;
        if (S.compare(start, 5, "PING ") == 0) {
            AnsiString token = S.substr(start + 5);
            if (!token.empty() && token[0] == ':')
                token.erase(0, 1);
            if (token.empty())
                token = FServer;
            const AnsiString pong = "PONG :" + token;
            if (OnPong)
                OnPong(pong);
            SendCommand(pong);
            ShowStatus("Pong");
            return;
        }
    }

    // [":"]<prefix> " " <numeric> " " <nick> " " <mask> " " ...
    try {
        if (S[0] == ':')
            S.erase(0, 1);
        RemoveThroughBlank(S);
        const std::int32_t number = StrToInt(std::string_view(S).substr(0, 3));
        S.erase(0, std::min<std::size_t>(3, S.size()));
        switch (number) {
        case 364: // RPL_LINKS
            RemoveThroughBlank(S);
            RemoveThroughBlank(S);
            FLinks.push_back(BeforeBlank(S));
            break;
        case 365: // RPL_ENDOFLINKS
            if (OnLinks)
                OnLinks(FLinks);
            break;
        case 263: // RPL_TRYAGAIN
        case 451: // ERR_NOTREGISTERED
            if (OnLinksRefused)
                OnLinksRefused();
            break;
        default:
            break;
        }
    } catch (...) {
        // Lines that are no numeric reply, and errors of the handlers, leave no trace.
    }
}

void TCorvane::SocketInfo(TObject*, TInfoType iCode) {
    ShowStatus(InfoText(iCode));
}

void TCorvane::ShowStatus(const AnsiString& Text) {
    if (OnStatus)
        OnStatus(Text);
}

} // namespace corvane
