// The IRC link session: its line handling over a real loopback connection, checked on the
// events it raises; no window.

#include "core/uCorvane.h"
#include "net/socket.h"
#include "platform/report.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <memory>

using namespace corvane;

// Drives a link session connected to a QTcpServer on the loopback address and checks its events,
// its listing and the bytes it sends. init runs before each test and each row: it connects, waits
// for the login and clears what was recorded, so a test sees its own effects alone; cleanup takes
// both ends down. Tests usually hand input straight to the session through feed or ParseLine, so
// events are there on return, while answers cross the real connection and are collected by
// sentBeforeMarker. That call empties the listing, so Links has to be read first.
class tst_Link : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTcpServer> server;
    // Owned by the server, which deletes its pending connections with itself; it must not be
    // deleted here nor used after cleanup.
    QTcpSocket* peer = nullptr;
    // Owned by the fixture: made in init, deleted in cleanup. A test that deletes it early has to
    // set it to null.
    TCorvane* session = nullptr;
    // What the peer has read and no check has used up yet; it grows over several reads, since TCP
    // may deliver one answer in pieces.
    QByteArray received;
    int linksCalls = 0;
    int refusedCalls = 0;
    // A copy made inside the handler, so it still shows the names after the session's own list has
    // changed.
    QStringList lastLinks;
    QStringList pongs;
    QStringList status;

    // Takes the session as an argument so that a test can attach a second one; both then write to
    // the same two lists.
    void listen(TCorvane& s) {
        s.OnPong = [this](const AnsiString& t) { pongs << ToQ(t); };
        s.OnStatus = [this](const AnsiString& t) { status << ToQ(t); };
    }

    // Goes past the socket, so each event has been raised by the time this returns and no wait is
    // needed.
    void feed(const QByteArray& bytes) {
        for (char c : bytes)
            session->TakeByte(c);
    }

    // Everything the session sent up to the marker LINKS line, without the marker.
    QByteArray sentBeforeMarker() {
        // TCP keeps the order of the bytes, so whatever was sent earlier stands in front of this
        // line. That lets a test prove that nothing was sent without waiting for a time to pass.
        session->RequestLinks();
        const QByteArray marker = "LINKS\r\n";
        if (!QTest::qWaitFor(
                [&] {
                    // Evaluated again and again while the event loop runs, so the reads add up
                    // until the marker is the last thing received.
                    received += peer->readAll();
                    return received.endsWith(marker);
                },
                5000))
            return "<timeout>";
        // For "PONG :x\r\nLINKS\r\n" that is 16 bytes less the marker's 7, which leaves the 9 of
        // the answer.
        QByteArray out = received.left(received.size() - marker.size());
        received.clear();
        return out;
    }

private slots:
    void initTestCase() { SocketStartup(); }

    void init() {
        pongs.clear();
        status.clear();
        server = std::make_unique<QTcpServer>();
        // Port 0 lets the system choose a free one, which serverPort then gives to the session.
        QVERIFY(server->listen(QHostAddress::LocalHost, 0));
        session = new TCorvane(server->serverPort(), "127.0.0.1", "user", "host.local", "Real Name",
                               "nick");
        linksCalls = refusedCalls = 0;
        lastLinks.clear();
        session->OnLinks = [this](TStringList& links) {
            ++linksCalls;
            lastLinks.clear();
            for (const auto& l : links)
                lastLinks << ToQ(l);
        };
        session->OnLinksRefused = [this] { ++refusedCalls; };
        // The handlers have to be in place before Connect, or the first status texts would be
        // missed by the check below.
        listen(*session);
        session->Connect();
        QVERIFY(server->waitForNewConnection(5000));
        peer = server->nextPendingConnection();
        const QByteArray login = "USER user host.local host.local :Real Name\r\nNICK nick\r\n";
        // The macro evaluates the expression repeatedly, and the += gathers a login that comes in
        // pieces. Waiting for all of it also keeps it out of the answers a test collects later.
        QTRY_COMPARE_WITH_TIMEOUT((received += peer->readAll()), login, 5000);
        received.clear();
        QCOMPARE(status, (QStringList{"Connecting...", "Looking up hostname", "Connected",
                                      "Login in...", "Loged in.."}));
        // From here on the list holds what the test itself brings about.
        status.clear();
    }

    void cleanup() {
        // Deleting null does nothing, so this also works after a test that has destroyed the
        // session itself.
        delete session;
        session = nullptr;
        server.reset();
    }

    void lines_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("sent");
        // The expected answers as OnPong tells them; their number is also the number of "Pong"
        // status texts expected.
        QTest::addColumn<QStringList>("log");
        // The names the session still holds after the bytes, whether or not a 365 has ended the
        // listing.
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<int>("linksCalls");
        QTest::addColumn<int>("refused");

        const QStringList none;
        QTest::newRow("PING with colon")
            << QByteArray("PING :irc.test\n") << QByteArray("PONG :irc.test\r\n")
            << QStringList{"PONG :irc.test"} << none << 0 << 0;
        QTest::newRow("PING cookie, CR LF")
            << QByteArray("PING :1234567\r\n") << QByteArray("PONG :1234567\r\n")
            << QStringList{"PONG :1234567"} << none << 0 << 0;
        QTest::newRow("PING without colon")
            << QByteArray("PING irc.test\n") << QByteArray("PONG :irc.test\r\n")
            << QStringList{"PONG :irc.test"} << none << 0 << 0;
        // Read strictly, the leading colon would make PING the sender's name; the session answers
        // all the same.
        QTest::newRow("PING after a leading colon")
            << QByteArray(":PING :tok\n") << QByteArray("PONG :tok\r\n") << QStringList{"PONG :tok"}
            << none << 0 << 0;
        // 365 is also the number that ends a listing. Here it is a parameter, so it is sent back
        // and no listing is reported.
        QTest::newRow("PING digits") << QByteArray("PING 365\n") << QByteArray("PONG :365\r\n")
                                     << QStringList{"PONG :365"} << none << 0 << 0;
        QTest::newRow("PING empty parameter")
            << QByteArray("PING :\n") << QByteArray("PONG :127.0.0.1\r\n")
            << QStringList{"PONG :127.0.0.1"} << none << 0 << 0;
        // Sent by servers that name themselves: answered like the bare form.
        QTest::newRow("PING with a server prefix")
            << QByteArray(":irc.test PING :x\n") << QByteArray("PONG :x\r\n")
            << QStringList{"PONG :x"} << none << 0 << 0;
        // PING counts in the place of the command, not inside the text of another line.
        QTest::newRow("PING as a word later on") << QByteArray(":irc.test NOTICE n :PING :x\n")
                                                 << QByteArray() << none << none << 0 << 0;
        // Without any parameter there is no answer, whereas "PING :" has an empty one and is
        // answered with the server's name.
        QTest::newRow("PING alone")
            << QByteArray("PING\n") << QByteArray() << none << none << 0 << 0;
        QTest::newRow("ping lower case")
            << QByteArray("ping :x\n") << QByteArray() << none << none << 0 << 0;
        QTest::newRow("PINGX") << QByteArray("PINGX :x\n") << QByteArray() << none << none << 0
                               << 0;

        // The name is collected at once, but OnLinks stays silent until a 365 arrives.
        QTest::newRow("364 full") << QByteArray(":hub.test 364 nick leaf1.test hub.test :1 Info\n")
                                  << QByteArray() << none << QStringList{"leaf1.test"} << 0 << 0;
        // The line yields one entry, and it is empty: with no field after it the name is not
        // taken, which differs from an empty list.
        QTest::newRow("364 ends after the name")
            << QByteArray(":hub.test 364 nick leaf1.test\n") << QByteArray() << none
            << QStringList{""} << 0 << 0;
        QTest::newRow("364 without the colon")
            << QByteArray("hub.test 364 nick leaf1.test hub.test :1 x\n") << QByteArray() << none
            << QStringList{"leaf1.test"} << 0 << 0;
        // A CR is dropped wherever it stands, not just before the LF, so "36\r4" reads as 364 and
        // "le\raf" as leaf.
        QTest::newRow("364 CR in the middle")
            << QByteArray(":hub.test 36\r4 nick le\raf hub :1 x\n") << QByteArray() << none
            << QStringList{"leaf"} << 0 << 0;
        // Repeated names and their case are kept in order of arrival, and the list is still there
        // after the event has been raised.
        QTest::newRow("listing with duplicates")
            << QByteArray(":h 364 n a h :0 x\r\n:h 364 n B h :1 x\r\n:h 364 n a h :1 x\r\n"
                          ":h 365 n * :End of LINKS list\r\n")
            << QByteArray() << none << QStringList{"a", "B", "a"} << 1 << 0;
        // A listing without names still ends with one event, so the receiver learns that the
        // answer has come.
        QTest::newRow("365 alone") << QByteArray(":hub.test 365 nick * :End of LINKS list\n")
                                   << QByteArray() << none << none << 1 << 0;
        QTest::newRow("263 try again")
            << QByteArray(":hub.test 263 nick LINKS :Server load is temporarily too heavy\r\n")
            << QByteArray() << none << none << 0 << 1;
        QTest::newRow("451 not registered")
            << QByteArray(":hub.test 451 * :Connection not registered\r\n") << QByteArray() << none
            << none << 0 << 1;
        // The refusal count stays 0 although this is an error number too; the session answers it
        // with the next nick instead.
        QTest::newRow("433 is no refusal of LINKS")
            << QByteArray(":hub.test 433 * nick :Nickname already in use\r\n")
            << QByteArray("NICK nick_\r\n") << none << none << 0 << 0;
        QTest::newRow("NOTICE") << QByteArray(":hub.test NOTICE * :*** Looking up\r\n")
                                << QByteArray() << none << none << 0 << 0;
        QTest::newRow("empty lines")
            << QByteArray("\n\r\n\n") << QByteArray() << none << none << 0 << 0;
        // Two digits must not be read as the start of 364.
        QTest::newRow("short numeric")
            << QByteArray(":h 36\n") << QByteArray() << none << none << 0 << 0;
        QTest::newRow("junk") << QByteArray("\x00\xff\x01 364 \x00\n", 9) << QByteArray() << none
                              << none << 0 << 0;
        // The second line has no LF yet, so it is held back and "b" does not appear.
        QTest::newRow("bytes after the last LF")
            << QByteArray(":h 364 n a h :0 x\n:h 364 n b") << QByteArray() << none
            << QStringList{"a"} << 0 << 0;
        // 70000 bytes exceed the 64 KiB a line may have. The rest of that line has to be skipped
        // as well, or its tail would be parsed as a line; the next one is read as usual.
        QTest::newRow("over-long line dropped up to its LF")
            << (QByteArray(":h 364 n big ") + QByteArray(70000, 'x') + " :0 x\n" +
                ":h 364 n small h :0 x\n")
            << QByteArray() << none << QStringList{"small"} << 0 << 0;
        // The 12 bytes in front and 65516 of padding make 65528, which is 8 below 65536, so the
        // line is still taken.
        QTest::newRow("line just under the bound")
            << (QByteArray(":h 364 n ok ") + QByteArray(64 * 1024 - 20, 'x') + "\n") << QByteArray()
            << none << QStringList{"ok"} << 0 << 0;
    }

    void lines() {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, sent);
        QFETCH(QStringList, log);
        QFETCH(QStringList, links);
        QFETCH(int, linksCalls);
        QFETCH(int, refused);

        feed(bytes);
        QStringList collected;
        for (const auto& l : session->Links())
            collected << ToQ(l);
        QCOMPARE(collected, links);
        // The fetched column has the same name as the member and hides it, hence this->.
        QCOMPARE(this->linksCalls, linksCalls);
        QCOMPARE(refusedCalls, refused);
        QCOMPARE(pongs, log);
        QCOMPARE(status, log.isEmpty() ? QStringList() : QStringList(log.size(), "Pong"));
        // Comes last because the marker is a new LINKS request, which empties the listing compared
        // above.
        QCOMPARE(sentBeforeMarker(), sent);
    }

    void pongUsesUpperCasedServerWhenEmpty() {
        TCorvane other(6667, "irc.example.net", "u", "h", "r", "n");
        listen(other);
        other.ParseLine("PING :");
        QCOMPARE(pongs, QStringList{"PONG :IRC.EXAMPLE.NET"});
    }

    void requestLinksEmptiesTheList() {
        feed(":h 364 n stale h :0 x\n");
        QCOMPARE(session->Links().size(), std::size_t(1));
        // A new request starts from nothing; otherwise names of an unfinished listing would mix
        // with the new answer.
        session->RequestLinks();
        QVERIFY(session->Links().empty());
    }

    void handlerErrorIsDropped() {
        session->OnLinks = [](TStringList&) { throw Exception("boom"); };
        QStringList reported;
        SetExceptionReporter([&](const AnsiString& m) { reported << ToQ(m); });
        // The 365 makes the handler raise. The 364 after it must still be parsed, which the count
        // of 1 below proves.
        feed(":h 365 n * :End\n:h 364 n after h :0 x\n");
        // Taken off before the method ends, because the reporter holds the local list by
        // reference.
        SetExceptionReporter({});
        QVERIFY(reported.isEmpty());
        QCOMPARE(session->Links().size(), std::size_t(1));
    }

    void statusTexts_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("connecting") << int(itConnecting) << "Connecting...";
        QTest::newRow("resolving") << int(itResolving) << "Looking up hostname";
        QTest::newRow("connected") << int(itConnected) << "Connected";
        QTest::newRow("closed") << int(itClosed) << "Connection Closed";
        QTest::newRow("accept") << int(itAccept) << "";
        QTest::newRow("handshake") << int(itHandshake) << "TLS handshake...";
        // A number with no text of its own gives an empty string, just as itAccept does.
        QTest::newRow("unknown") << 77 << "";
    }

    void statusTexts() {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(ToQ(InfoText(TInfoType(code))), text);
    }

    // The first bytes of a plain connection tell a TLS-only port by its record header.
    void tlsAnswerOnAPlainPort_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("tls"); // the session's own connection is TLS
        QTest::addColumn<int>("told");
        // The explicit length is needed because the data contains a zero byte, at which a plain
        // string would end.
        QTest::newRow("an alert") << QByteArray("\x15\x03\x03\x00\x02\x02\x46", 7) << false << 1;
        QTest::newRow("a handshake record")
            << QByteArray("\x16\x03\x01\x00\x05hello", 10) << false << 1;
        // However often the pattern comes, the event is raised once for a connection.
        QTest::newRow("an alert twice") << QByteArray("\x15\x03\x03\x15\x03\x03", 6) << false << 1;
        QTest::newRow("IRC text") << QByteArray(":hub NOTICE * :hi\r\n") << false << 0;
        // The first bytes were IRC text, so the same pattern later on no longer says anything
        // about the port.
        QTest::newRow("an alert after the first line")
            << QByteArray("PING :1\r\n\x15\x03\x03", 12) << false << 0;
        QTest::newRow("one byte only") << QByteArray("\x15", 1) << false << 0;
        QTest::newRow("on a TLS connection")
            << QByteArray("\x15\x03\x03\x00\x02\x02\x46", 7) << true << 0;
    }
    void tlsAnswerOnAPlainPort() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, tls);
        QFETCH(int, told);
        int seen = 0;
        session->OnTlsAnswer = [&] { ++seen; };
        // Switched after the plain connection is up. As feed goes past the socket, the row needs
        // no handshake to be treated as a TLS connection.
        session->Socket()->UseTls = tls;
        feed(bytes);
        QCOMPARE(seen, told);
    }

    void serverCloseShowsConnectionClosed() {
        peer->disconnectFromHost();
        // The close reaches the session through the event loop, so the status has to be waited
        // for; the connection is checked afterwards.
        QTRY_COMPARE_WITH_TIMEOUT(status, QStringList{"Connection Closed"}, 5000);
        QVERIFY(!session->Socket()->Connected());
    }

    void bytesFromTheWire() {
        // Unlike feed, this takes the way through the session's socket, so the events come later
        // and have to be waited for.
        peer->write(":h 364 n one h :0 x\r\n:h 364 n two h :1 x\r\n:h 365 n * :End\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(linksCalls, 1, 5000);
        QCOMPARE(lastLinks, (QStringList{"one", "two"}));
    }

    // What the server says of the connection and the network, as events, and what the session
    // answers on the wire.
    void serverWords_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QByteArray>("sent");

        QTest::newRow("ERROR line")
            << QByteArray("ERROR :Closing Link: 127.0.0.1 (K-lined: go away)\r\n")
            << QStringList{"server: Closing Link: 127.0.0.1 (K-lined: go away)"} << QByteArray();
        QTest::newRow("banned, before registration")
            << QByteArray(":h 465 * :You are banned from this server\r\n")
            << QStringList{"server: You are banned from this server"} << QByteArray();
        // Before 001 an error number is told as the server's own words; the next row sends the
        // same number after 001, and it becomes a refused command.
        QTest::newRow("any 4xx before registration")
            << QByteArray(":h 491 nick :No O-lines for your host\r\n")
            << QStringList{"server: No O-lines for your host"} << QByteArray();
        QTest::newRow("after registration: a refused command")
            << QByteArray(":h 001 nick :Welcome\r\n:h 491 nick :No O-lines\r\n")
            << QStringList{"welcome: h", "refused 491 '' No O-lines"} << QByteArray();
        QTest::newRow("421 names the command")
            << QByteArray(":h 001 nick :Welcome\r\n:h 421 nick LINKS :Unknown command\r\n"
                          ":h 481 nick :Permission Denied- You're not an IRC operator\r\n")
            << QStringList{"welcome: h", "refused 421 'LINKS' Unknown command",
                           "refused 481 '' Permission Denied- You're not an IRC operator"}
            << QByteArray();
        // A ban concerns the connection and not a command, so 465 stays server text after
        // registration too.
        QTest::newRow("465 also after registration")
            << QByteArray(":h 001 nick :Welcome\r\n:h 465 nick :Banned\r\n")
            << QStringList{"welcome: h", "server: Banned"} << QByteArray();
        QTest::newRow("refusals of LINKS are no server words")
            << QByteArray(":h 451 * :Not registered\r\n:h 263 nick LINKS :Wait\r\n")
            << QStringList{"refused 451", "refused 263"} << QByteArray();
        // The second try is built from the configured nick again: "nick" gives nick_ and then
        // nick2, not nick_2.
        QTest::newRow("nick in use twice, default length")
            << QByteArray(":h 433 * nick :in use\r\n:h 433 * nick_ :in use\r\n")
            << QStringList{"in use: nick -> nick_", "in use: nick_ -> nick2"}
            << QByteArray("NICK nick_\r\nNICK nick2\r\n");
        // Unlike 433, this number raises two events: first the server's text, then the change of
        // nick.
        QTest::newRow("temporarily unavailable")
            << QByteArray(":h 437 * nick :Nick is temporarily unavailable\r\n")
            << QStringList{"server: Nick is temporarily unavailable", "in use: nick -> nick_"}
            << QByteArray("NICK nick_\r\n");
        QTest::newRow("in use after registration is ignored")
            << QByteArray(":h 001 nick :Hi\r\n:h 433 nick other :in use\r\n")
            << QStringList{"welcome: h"} << QByteArray();
        // The session sends no other nick by itself here, unlike after a 433.
        QTest::newRow("erroneous nick")
            << QByteArray(":h 432 * nick :Erroneous Nickname\r\n")
            << QStringList{"erroneous: nick Erroneous Nickname"} << QByteArray();
        QTest::newRow("welcome names the server")
            << QByteArray(":leaf1.test.net 001 nick :Welcome\r\n")
            << QStringList{"welcome: leaf1.test.net"} << QByteArray();
        QTest::newRow("server count")
            << QByteArray(":h 251 nick :There are 5 users and 0 services on 3 servers\r\n")
            << QStringList{"count: 3"} << QByteArray();
        // A count is accepted from 1 to 1000000. 18446744073709551616 is 2 to the 64th, one more
        // than 64 unsigned bits hold, and must not wrap round to a small number; -1 must not be
        // read as 1.
        QTest::newRow("counts that are none")
            << QByteArray(":h 251 nick :There are 5 users on the network\r\n"
                          ":h 251 nick :There are 5 users and 0 services on -1 servers\r\n"
                          ":h 251 nick :There are 5 users on 18446744073709551616 servers\r\n"
                          ":h 251 nick :There are 5 users on 0 servers\r\n"
                          ":h 251 nick :There are 5 users on 1000001 servers\r\n"
                          ":h 251 nick :There are 5 users on 1000000 servers\r\n")
            << QStringList{"unreadable: There are 5 users on the network",
                           "unreadable: There are 5 users and 0 services on -1 servers",
                           "unreadable: There are 5 users on 18446744073709551616 servers",
                           "unreadable: There are 5 users on 0 servers",
                           "unreadable: There are 5 users on 1000001 servers",
                           "count: 1000000"}
            << QByteArray();
        // NICK matches our nick whatever its case, and a line without a prefix comes from the
        // server itself. The target * is not us.
        QTest::newRow("notice to us, and to others")
            << QByteArray(":h NOTICE NICK :LINKS has been disabled\r\n"
                          "NOTICE NICK :from the server itself\r\n"
                          ":h NOTICE * :*** Looking up your hostname\r\n")
            << QStringList{"notice: LINKS has been disabled", "notice: from the server itself"}
            << QByteArray();
        // Tried: another user's NOTICE made to look like the watch's own line.
        QTest::newRow("a user's notice is no server's")
            << QByteArray(":mallory!m@evil.test NOTICE nick :Split found : leaf2.test.net\r\n"
                          ":mallory@evil.test NOTICE nick :Split found : leaf2.test.net\r\n")
            << QStringList{} << QByteArray();
        QTest::newRow("NICKLEN of 005 shortens the next nick")
            << QByteArray(":h 005 * CHANTYPES=# NICKLEN=5 :are supported\r\n"
                          ":h 433 * nick :in use\r\n:h 433 * nick_ :in use\r\n")
            << QStringList{"in use: nick -> nick_", "in use: nick_ -> nick2"}
            << QByteArray("NICK nick_\r\nNICK nick2\r\n");
    }

    void serverWords() {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, events);
        QFETCH(QByteArray, sent);
        QStringList got;
        session->OnServerText = [&](const AnsiString& t) { got << "server: " + ToQ(t); };
        session->OnWelcome = [&](const AnsiString& t) { got << "welcome: " + ToQ(t); };
        session->OnServerCount = [&](int n) { got << "count: " + QString::number(n); };
        session->OnNotice = [&](const AnsiString& t) { got << "notice: " + ToQ(t); };
        session->OnUnreadableCount = [&](const AnsiString& t) { got << "unreadable: " + ToQ(t); };
        session->OnRefused = [&](int n, const AnsiString& c, const AnsiString& t) {
            // The last two are filled in by one call, so a percent sign with a digit in the
            // command is not taken for a place to fill. The quotes show an empty command.
            got << QString("refused %1 '%2' %3").arg(n).arg(ToQ(c), ToQ(t));
        };
        session->OnNoFreeNick = [&] { got << "no free nick"; };
        session->OnNickInUse = [&](const AnsiString& o, const AnsiString& n) {
            got << "in use: " + ToQ(o) + " -> " + ToQ(n);
        };
        session->OnNickRefused = [&](const AnsiString& n, const AnsiString& t) {
            got << "erroneous: " + ToQ(n) + " " + ToQ(t);
        };
        session->OnLinksRefused = [&] {
            // Both refusals raise the same event; the session's answer at that moment tells them
            // apart.
            got << (session->LastRefusalWasPacing() ? "refused 263" : "refused 451");
        };
        feed(bytes);
        QCOMPARE(got, events);
        QCOMPARE(sentBeforeMarker(), sent);
    }

    void nextNick_data() {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<int>("nickLen");
        QTest::addColumn<QStringList>("tried");
        QTest::newRow("NICKLEN 9")
            << "Pelmor" << 9 << QStringList{"Pelmor_", "Pelmor2", "Pelmor3", "Pelmor10"};
        // The nick is cut to make room for the ending: 8 letters and one sign for the first tries,
        // 7 letters and two digits for 10, so 9 places in each case.
        QTest::newRow("long nick, NICKLEN 9")
            << "Pelmorwatch" << 9
            << QStringList{"Pelmorwa_", "Pelmorwa2", "Pelmorwa3", "Pelmorw10"};
        QTest::newRow("NICKLEN 30")
            << "Pelmorwatch" << 30
            << QStringList{"Pelmorwatch_", "Pelmorwatch2", "Pelmorwatch3", "Pelmorwatch10"};
        // No room for a number beside a letter: the last place changes, the length holds.
        QTest::newRow("NICKLEN 3") << "Pelmor" << 3 << QStringList{"Pe_", "Pe2", "Pe3", "P10"};
        QTest::newRow("NICKLEN 2") << "Pelmor" << 2 << QStringList{"P_", "P2", "P3", "Pi"};
        // With a single place the tries run through "_", then letters: try 2 is a, 3 is b, and 10
        // is the ninth letter, i.
        QTest::newRow("NICKLEN 1") << "Pelmor" << 1 << QStringList{"_", "a", "b", "i"};
    }

    void nextNick() {
        QFETCH(QString, configured);
        QFETCH(int, nickLen);
        QFETCH(QStringList, tried);
        QStringList got;
        // 10 is the first number with two digits, where the cut moves one place to the left.
        for (int attempt : {1, 2, 3, 10})
            got << ToQ(TCorvane::NextNick(FromQ(configured), attempt, nickLen));
        QCOMPARE(got, tried);
        // Whatever the number, the nick fits and no two tries of a connection are alike.
        QSet<QString> all;
        for (int attempt = 1; attempt < TCorvane::kMaxNickTries; ++attempt) {
            const QString nick = ToQ(TCorvane::NextNick(FromQ(configured), attempt, nickLen));
            QVERIFY2(nick.size() <= nickLen, qPrintable(nick));
            all.insert(nick);
        }
        // A set keeps equal nicks once, so the full number of entries means that no two were
        // alike.
        QCOMPARE(all.size(), TCorvane::kMaxNickTries - 1);
    }

    // A listing past the bound is dropped whole at its end, and nothing past the bound is kept.
    void listingBound_data() {
        QTest::addColumn<int>("names");
        QTest::addColumn<int>("nameLength");
        QTest::addColumn<bool>("dropped");
        QTest::newRow("at the bound") << int(TCorvane::kMaxLinks) << 4 << false;
        QTest::newRow("one past the bound") << int(TCorvane::kMaxLinks) + 1 << 4 << true;
        // 80 names of 256 KiB are 20 MiB: few names, but too many bytes.
        QTest::newRow("past the bytes") << 80 << 256 * 1024 << true;
    }

    void listingBound() {
        QFETCH(int, names);
        QFETCH(int, nameLength);
        QFETCH(bool, dropped);
        std::size_t tooLong = 0;
        session->OnLinksTooLong = [&](std::size_t n) { tooLong = n; };
        // The "s" and three digits below make the first 4 characters, so nameLength must be at
        // least 4.
        const QByteArray pad(nameLength - 4, 'x');
        std::size_t most = 0;
        for (int i = 0; i < names; ++i) {
            // ParseLine is called directly because names of 256 KiB would exceed the bound that
            // TakeByte puts on a line. The number wraps at 1000 to keep three digits, so 1234
            // gives s234; repeated names count like others.
            session->ParseLine(":h 364 n " +
                               FromQ(QString("s%1").arg(i % 1000, 3, 10, QChar('0'))) +
                               pad.toStdString() + " h :0 x");
            // The largest size on the way is kept, since a look at the end alone would miss a list
            // that had grown too far and then been emptied.
            most = std::max(most, session->Links().size());
        }
        QVERIFY(most <= TCorvane::kMaxLinks);
        session->ParseLine(":h 365 n * :End");
        QCOMPARE(linksCalls, dropped ? 0 : 1);
        // The event tells how many names the server sent, not how many were kept: 80 for the last
        // row.
        QCOMPARE(tooLong, dropped ? std::size_t(names) : std::size_t(0));
        QVERIFY(session->Links().size() <= TCorvane::kMaxLinks);
    }

    void destroyingSendsNothing() {
        delete session;
        session = nullptr;
        // Waits for the close or for any byte, whichever is first, so a farewell line would end
        // the wait and fail the comparison below.
        QTRY_VERIFY_WITH_TIMEOUT(
            peer->state() != QAbstractSocket::ConnectedState || peer->bytesAvailable() > 0, 5000);
        QCOMPARE(peer->readAll(), QByteArray());
    }
};

// Makes the application object whose event loop the server, qWaitFor and the QTRY macros rely on.
QTEST_MAIN(tst_Link)
#include "tst_link.moc"
