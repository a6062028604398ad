#include "uCorvane.h"

#include "detector.h"
#include "net/tls.h"

#include <climits>
#include <cstring>
#include <optional>

namespace corvane {

namespace {

// Removes everything up to and including the first blank; nothing when there is none.
void RemoveThroughBlank(AnsiString& s) {
    const std::size_t blank = s.find(' ');
    if (blank != AnsiString::npos)
        s.erase(0, blank + 1);
}

} // namespace

AnsiString TrailingText(const AnsiString& Params) {
    const std::size_t colon = Params.find(" :");
    if (colon != AnsiString::npos)
        return Params.substr(colon + 2);
    if (!Params.empty() && Params[0] == ':')
        return Params.substr(1);
    const std::size_t blank = Params.find_last_of(' ');
    return blank == AnsiString::npos ? Params : Params.substr(blank + 1);
}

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
    case itHandshake:
        return "TLS handshake...";
    default:
        return "";
    }
}

TCorvane::TCorvane(std::uint16_t APort, const AnsiString& AServer, const AnsiString& AUserName,
                   const AnsiString& AHostName, const AnsiString& ARealName,
                   const AnsiString& ANickName)
    : FServer(UpperCase(AServer)), FUserName(AUserName), FHostName(AHostName), FRealName(ARealName),
      FConfiguredNick(ANickName), FNickName(ANickName) {
    FSocket = new TClientSocket(nullptr);
    FSocket->Port = IntToStr(APort);
    FSocket->Address = AServer;
    FSocket->OnRead = [this](TObject* Sender, int Sock) { SocketRead(Sender, Sock); };
    FSocket->OnInfo = [this](TObject* Sender, TInfoType iCode) { SocketInfo(Sender, iCode); };
    FSocket->OnOpen = [this](TObject*, int) { Opened(); };
    FSocket->OnError = [this](TObject*, const Exception& E) {
        if (OnConnectFailed)
            OnConnectFailed(E);
    };
    FSocket->OnClose = [this](TObject*, int) {
        if (OnClosed)
            OnClosed();
    };
    FSocket->TerminationChar = '\n';
    // The name is known: the connect itself runs now.
    FSocket->OnResolved = [this](TObject*) { ShowStatus(InfoText(itConnecting)); };
}

TCorvane::~TCorvane() {
    delete FSocket;
}

void TCorvane::Connect() {
    FSocket->Asynchronous = Asynchronous;
    FSocket->SetConnected(true);
}

void TCorvane::Opened() {
    ShowStatus("Login in...");
    SendCommand("USER " + FUserName + " " + FHostName + " " + FHostName + " :" + FRealName);
    SendCommand("NICK " + FNickName);
    ShowStatus("Loged in..");
    if (OnOpen)
        OnOpen();
}

void TCorvane::RequestLinks() {
    ForgetLinks();
    SendCommand("LINKS");
}

void TCorvane::ForgetLinks() {
    TStringList().swap(FLinks);
    FLinksBytes = 0;
    FLinksDropped = 0;
    std::vector<TLinkEntry>().swap(FShape);
    FShapeBytes = 0;
    FShapeLost = false;
}

std::vector<TLinkEntry> TCorvane::TakeShape() {
    std::vector<TLinkEntry> shape;
    if (!FShapeLost && FShape.size() == FLinks.size()) {
        shape.swap(FShape);
        for (std::size_t i = 0; i < shape.size(); ++i)
            shape[i].Server = FLinks[i];
    }
    std::vector<TLinkEntry>().swap(FShape);
    FShapeBytes = 0;
    return shape;
}

std::optional<int> TCorvane::UserCountOf(const AnsiString& TextAfterNick) {
    // ":There are <n> users and <m> invisible on <k> servers"; some servers say "services"
    // where others say "invisible", and services are no users.
    const auto number = [](std::string_view t, std::string_view before,
                           std::string_view after) -> std::optional<long long> {
        for (std::size_t at = 0; (at = t.find(' ', at)) != std::string_view::npos; ++at) {
            const std::string_view head = t.substr(0, at);
            if (head.size() < before.size() ||
                !SameText(head.substr(head.size() - before.size()), before))
                continue;
            std::size_t end = at + 1;
            long long n = 0;
            while (end < t.size() && end - at <= 10 && t[end] >= '0' && t[end] <= '9')
                n = n * 10 + (t[end++] - '0');
            if (end > at + 1 && end - at <= 10 && StartsWithText(t.substr(end), after))
                return n;
        }
        return std::nullopt;
    };
    const std::string_view t(TextAfterNick);
    const std::optional<long long> users = number(t, "There are", " user");
    if (!users)
        return std::nullopt;
    const long long invisible = number(t, "users and", " invisible").value_or(0);
    if (*users + invisible > INT_MAX)
        return std::nullopt;
    return int(*users + invisible);
}

void TCorvane::RequestLusers() {
    SendCommand("LUSERS");
}

void TCorvane::SendPing(const AnsiString& Token) {
    SendCommand("PING :" + Token);
}

AnsiString TCorvane::NextNick(const AnsiString& Configured, int Attempt, int NickLen) {
    const std::size_t length = NickLen > 0 ? std::size_t(NickLen) : std::size_t(1);
    const AnsiString suffix = Attempt <= 1 ? AnsiString("_") : IntToStr(Attempt);
    if (suffix.size() < length)
        return Configured.substr(0, length - suffix.size()) + suffix;
    // No room for the number beside a letter of the nick: the last place takes one of the
    // characters a nick may start with, a different one for each attempt.
    static constexpr std::string_view kFirst = "_abcdefghijklmnopqrstuvwxyz[]\\`^{|}";
    return Configured.substr(0, length - 1) +
           kFirst[std::size_t(std::max(Attempt, 1) - 1) % kFirst.size()];
}

void TCorvane::AddLink(const AnsiString& Params) {
    // The name up to the first blank, as the names have always been read; empty when none.
    const std::size_t blank = Params.find(' ');
    const std::string_view name =
        blank == AnsiString::npos ? std::string_view() : std::string_view(Params).substr(0, blank);
    if (FLinksDropped == 0 && FLinks.size() < kMaxLinks &&
        FLinksBytes + name.size() <= kMaxLinksBytes) {
        FLinks.emplace_back(name);
        FLinksBytes += name.size();
        if (FShapeLost)
            return;
        const TLinkFields f = ParseLinkFields(Params).value_or(TLinkFields{});
        const std::string_view info = f.Info.substr(0, kMaxInfo);
        const std::size_t bytes = f.Uplink.size() + info.size();
        if (FShapeBytes + bytes <= kMaxShapeBytes) {
            FShapeBytes += bytes;
            // The name is the listing's own: TakeShape puts it in.
            FShape.push_back(TLinkEntry{{}, AnsiString(f.Uplink), f.Hops, AnsiString(info)});
        } else {
            FShapeLost = true;
            std::vector<TLinkEntry>().swap(FShape);
        }
        return;
    }
    // Past the bound the listing is void: only its length is still counted.
    FLinksDropped += FLinks.size() + 1;
    TStringList().swap(FLinks);
    FLinksBytes = 0;
    std::vector<TLinkEntry>().swap(FShape);
    FShapeLost = true;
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
    if (FBytesSeen < 2) {
        // A TLS record (an alert, a handshake) where IRC text was expected: a TLS-only port.
        FFirstBytes[FBytesSeen++] = Byte;
        const auto* first = reinterpret_cast<const unsigned char*>(FFirstBytes);
        if (FBytesSeen == 2 && ws::IsTlsRecordStart(first, 2) && !FSocket->UseTls && OnTlsAnswer)
            OnTlsAnswer();
    }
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
    ++FLinesIn;

    // PING [":"]<token>, with no prefix or with the server's: answered with the token, which
    // servers that check it need before they complete the registration.
    {
        std::size_t start = S[0] == ':' ? 1 : 0;
        if (start == 1 && S.compare(1, 5, "PING ") != 0) {
            const std::size_t blank = S.find(' ');
            if (blank != AnsiString::npos && S.compare(blank + 1, 5, "PING ") == 0)
                start = blank + 1;
        }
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

    if (ParseCommand(S))
        return;

    // [":"]<prefix> " " <numeric> " " <nick> " " <mask> " " ...
    try {
        const AnsiString prefix = S[0] == ':' ? S.substr(1, S.find(' ') - 1) : AnsiString();
        if (S[0] == ':')
            S.erase(0, 1);
        RemoveThroughBlank(S);
        const std::int32_t number = StrToInt(std::string_view(S).substr(0, 3));
        S.erase(0, std::min<std::size_t>(3, S.size()));
        ParseNumeric(number, S, prefix);
    } catch (...) {
        // Lines that are no numeric reply, and errors of the handlers, leave no trace.
    }
}

bool TCorvane::ParseCommand(const AnsiString& S) {
    // [":"<prefix> " "] <command> " " <params>
    std::string_view rest(S);
    std::string_view prefix;
    if (rest[0] == ':') {
        const std::size_t blank = rest.find(' ');
        if (blank == std::string_view::npos)
            return false;
        prefix = rest.substr(1, blank - 1);
        rest.remove_prefix(blank + 1);
    }
    if (StartsWithText(rest, "ERROR ")) {
        if (OnServerText)
            OnServerText(TrailingText(AnsiString(rest.substr(6))));
        return true;
    }
    if (StartsWithText(rest, "NOTICE ")) {
        rest.remove_prefix(7);
        const AnsiString target(rest.substr(0, rest.find(' ')));
        // A user's prefix is nick!user@host: only a server speaks for the network.
        if (prefix.find('!') == std::string_view::npos &&
            prefix.find('@') == std::string_view::npos && SameText(target, FNickName) && OnNotice)
            OnNotice(TrailingText(AnsiString(rest)));
        return true;
    }
    return false;
}

void TCorvane::ParseNumeric(std::int32_t Number, AnsiString& S, const AnsiString& Prefix) {
    switch (Number) {
    case 364: // RPL_LINKS
        RemoveThroughBlank(S);
        RemoveThroughBlank(S);
        AddLink(S);
        return;
    case 365: // RPL_ENDOFLINKS
        if (FLinksDropped > 0) {
            const std::size_t names = FLinksDropped;
            ForgetLinks();
            if (OnLinksTooLong)
                OnLinksTooLong(names);
        } else if (OnLinks) {
            OnLinks(FLinks);
        }
        return;
    case 263: // RPL_TRYAGAIN
    case 451: // ERR_NOTREGISTERED
        FLastRefusalPacing = Number == 263;
        if (OnLinksRefused)
            OnLinksRefused();
        return;
    case 1: // RPL_WELCOME
        FRegistered = true;
        if (OnWelcome)
            OnWelcome(Prefix);
        return;
    case 5: { // RPL_ISUPPORT
        // " NETWORK=<name>": the network's own name, a token of the server's up to a blank.
        const std::size_t trailing = S.find(" :");
        if (const std::size_t at = S.find(" NETWORK="); at < trailing && at != AnsiString::npos) {
            const std::size_t from = at + 9;
            AnsiString name = S.substr(from, std::min(S.find(' ', from), S.size()) - from);
            if (!name.empty() && name[0] != ':' && name.size() <= kMaxNetworkName)
                FNetworkName = std::move(name);
        }
        for (const char* key : {" NICKLEN=", " MAXNICKLEN="}) {
            const std::size_t at = S.find(key);
            if (at == AnsiString::npos)
                continue;
            const std::size_t from = at + std::strlen(key);
            const IntParse length =
                TryStrToInt(std::string_view(S).substr(from, S.find(' ', from) - from));
            if (length.ok && length.value > 0 && length.value <= 512)
                NickLen = length.value;
        }
        return;
    }
    case 251: { // RPL_LUSERCLIENT
        const AnsiString text = TrailingText(S);
        if (const std::optional<int> users = UserCountOf(text); users && OnUserCount)
            OnUserCount(*users);
        const std::optional<int> servers = TDetector::ServerCountOf(text);
        if (servers && TDetector::IsCount(*servers)) {
            if (OnServerCount)
                OnServerCount(*servers);
        } else if (OnUnreadableCount) {
            OnUnreadableCount(text);
        }
        return;
    }
    case 432: // ERR_ERRONEUSNICKNAME
        if (!FRegistered && OnNickRefused)
            OnNickRefused(FNickName, TrailingText(S));
        return;
    case 433: // ERR_NICKNAMEINUSE
    case 437: // ERR_UNAVAILRESOURCE
        if (FRegistered)
            return;
        if (Number == 437 && OnServerText)
            OnServerText(TrailingText(S));
        if (FNickAttempt + 1 >= kMaxNickTries) {
            // Every nick taken: no more NICKs on this connection.
            if (FNickAttempt++ == kMaxNickTries - 1 && OnNoFreeNick)
                OnNoFreeNick();
            return;
        }
        {
            const AnsiString refused = FNickName;
            FNickName = NextNick(FConfiguredNick, ++FNickAttempt, NickLen);
            if (OnNickInUse)
                OnNickInUse(refused, FNickName);
            SendCommand("NICK " + FNickName);
        }
        return;
    case 463: // ERR_NOPERMFORHOST
    case 464: // ERR_PASSWDMISMATCH
    case 465: // ERR_YOUREBANNEDCREEP
        break;
    default:
        if (Number < 400 || Number > 599)
            return;
        if (FRegistered) {
            // A command refused: the watch learns which of its requests cannot be answered.
            if (OnRefused) {
                AnsiString rest = S;
                RemoveThroughBlank(rest); // the blank after the number
                RemoveThroughBlank(rest); // the nick
                const AnsiString command = Number == 421 && !rest.empty() && rest[0] != ':'
                                               ? rest.substr(0, rest.find(' '))
                                               : AnsiString();
                OnRefused(Number, command, TrailingText(S));
            }
            return;
        }
        break;
    }
    // A refusal of the client: the user must see why the watch stops working.
    if (OnServerText)
        OnServerText(TrailingText(S));
}

AnsiString TCorvane::CloseText() const {
    const std::string failure = FSocket->TlsFailure();
    return failure.empty() ? InfoText(itClosed) : "TLS error: " + failure;
}

void TCorvane::SocketInfo(TObject*, TInfoType iCode) {
    ShowStatus(iCode == itClosed ? CloseText() : InfoText(iCode));
    if (iCode == itHandshake && OnHandshake)
        OnHandshake();
}

void TCorvane::ShowStatus(const AnsiString& Text) {
    if (OnStatus)
        OnStatus(Text);
}

} // namespace corvane
