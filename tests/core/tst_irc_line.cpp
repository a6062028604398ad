// One IRC line in, what the link makes of it out: the line parser alone, with no socket (the
// link is never connected, so what it would answer goes nowhere). The lines are the servers'
// own, from the transcripts the fuzz seeds were recorded from (ngircd, ircd-hybrid, InspIRCd).

#include "core/uCorvane.h"
#include "net/socket.h"
#include "platform/report.h"

#include <QtTest>
#include <memory>

using namespace corvane;

// Feeds ready-made IRC lines to a link and compares the events it raises, written as text, with
// the expected list. line_data holds the rows; line builds a new link for each of them, and Told
// installs handlers that add one string an event to a shared list, feeds the lines in order and
// returns the list. A row that needs a registered link has to start with a 001 line, and the nick
// length is read after the lines because a 005 line can change it.
class tst_IrcLine : public QObject {
    Q_OBJECT

    // What the link tells, one entry an event, in order.
    static QStringList Told(TCorvane& Link, const QStringList& Lines) {
        QStringList told;
        const auto text = [&told](const char* what) {
            // The inner parentheses make a QString first; what + " " alone would try to add two
            // character pointers.
            return [&told, what](const AnsiString& t) { told << what + (" " + ToQ(t)); };
        };
        // Joined into one entry, so a row checks the order and spelling of the names as well as
        // the single event at the end of the listing.
        Link.OnLinks = [&](TStringList& names) {
            QStringList n;
            for (const AnsiString& name : names)
                n << ToQ(name);
            told << "links " + n.join(',');
        };
        // The event carries no argument, so the reason is asked of the link while the handler
        // runs; the link must have noted it before it raises the event.
        Link.OnLinksRefused = [&] {
            told << (Link.LastRefusalWasPacing() ? "links refused, paced" : "links refused");
        };
        Link.OnPong = text("pong");
        Link.OnWelcome = text("welcome");
        Link.OnServerText = text("server");
        Link.OnNotice = text("notice");
        Link.OnUnreadableCount = text("unreadable count");
        Link.OnServerCount = [&](int n) { told << "count " + QString::number(n); };
        Link.OnNickInUse = [&](const AnsiString& old, const AnsiString& next) {
            told << "nick in use " + ToQ(old) + ", trying " + ToQ(next);
        };
        Link.OnNickRefused = [&](const AnsiString& nick, const AnsiString& t) {
            told << "nick refused " + ToQ(nick) + ": " + ToQ(t);
        };
        // The brackets make a missing command visible: a 481 line that names none gives "refused
        // 481 [] ...".
        Link.OnRefused = [&](int number, const AnsiString& command, const AnsiString& t) {
            told << "refused " + QString::number(number) + " [" + ToQ(command) + "] " + ToQ(t);
        };
        // No row expects this entry or the "too long" one; they are recorded so that raising
        // either would fail the comparison.
        Link.OnNoFreeNick = [&] { told << "no free nick"; };
        Link.OnLinksTooLong = [&](std::size_t n) { told << "too long " + QString::number(n); };
        // ParseLine takes a whole line without its line end, so the splitting of bytes into lines
        // plays no part here.
        for (const QString& line : Lines)
            Link.ParseLine(line.toStdString());
        return told;
    }

private slots:
    void initTestCase() { SocketStartup(); }

    void line_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("told");
        QTest::addColumn<int>("nickLen"); // after the lines

        // Registration.
        QTest::newRow("ngircd welcome")
            << QStringList{":hub.test.net 001 Pelmor :Welcome to the Internet Relay Network "
                           "Pelmor!~fz@127.0.0.1"}
            << QStringList{"welcome hub.test.net"} << 9;
        // NICKLEN=9 equals the length a link has without any 005, so this row shows that 005
        // raises no event; the next row shows that the value is taken over.
        QTest::newRow("hybrid welcome and ISUPPORT")
            << QStringList{":irc.example.net 001 Pelmor :Welcome to the Example Internet Relay "
                           "Chat Network Pelmor!~Pelmor@localhost",
                           ":irc.example.net 005 Pelmor CALLERID CASEMAPPING=rfc1459 DEAF=D "
                           "KICKLEN=180 MODES=4 PREFIX=(ohv)@%+ STATUSMSG=@%+ EXCEPTS=e INVEX=I "
                           "NICKLEN=9 NETWORK=Example MAXLIST=beI:100 MAXTARGETS=4 :are supported "
                           "by this server"}
            << QStringList{"welcome irc.example.net"} << 9;
        // The length is accepted without a 001 before it, and TOPICLEN=307 and USERLEN=10 on the
        // same line must not be mistaken for it.
        QTest::newRow("InspIRCd NICKLEN=30")
            << QStringList{":irc.example.org 005 Pelmor MAXTARGETS=20 MODES=20 NETWORK=ExampleNet "
                           "NICKLEN=30 PREFIX=(ov)@+ SAFELIST STATUSMSG=@+ TOPICLEN=307 "
                           "USERLEN=10 WHOX :are supported by this server"}
            << QStringList{} << 30;
        // 255 also speaks of "2 servers", yet no count is told: the count is taken from 251.
        QTest::newRow("ngircd MOTD and counts of users")
            << QStringList{":hub.test.net 254 Pelmor 1 :channels formed",
                           ":hub.test.net 255 Pelmor :I have 1 users, 0 services and 2 servers",
                           ":hub.test.net 265 Pelmor 1 1 :Current local users: 1, Max: 1",
                           ":hub.test.net 375 Pelmor :- hub.test.net message of the day",
                           ":hub.test.net 372 Pelmor :- Local test network of corvane",
                           ":hub.test.net 376 Pelmor :End of MOTD command"}
            << QStringList{} << 9;
        QTest::newRow("nick in use while registering")
            << QStringList{":irc.example.net 433 * Pelmor :Nickname is already in use."}
            << QStringList{"nick in use Pelmor, trying Pelmor_"} << 9;
        // Once 001 has come the link holds a nick, so a 433 must neither raise an event nor start
        // the search for another one.
        QTest::newRow("nick in use after the welcome")
            << QStringList{":irc.example.net 001 Pelmor :Welcome",
                           ":irc.example.net 433 Pelmor Other :Nickname is already in use."}
            << QStringList{"welcome irc.example.net"} << 9;
        // The line says P@lmor but the event says Pelmor: the refused nick is the one the link was
        // built with, not the one the server repeats.
        QTest::newRow("erroneous nick")
            << QStringList{":irc.example.net 432 * P@lmor :Erroneous Nickname"}
            << QStringList{"nick refused Pelmor: Erroneous Nickname"} << 9;

        // PING in the forms servers send it.
        QTest::newRow("hybrid PING")
            << QStringList{"PING :1804289383"} << QStringList{"pong PONG :1804289383"} << 9;
        QTest::newRow("PING without colon")
            << QStringList{"PING cookie"} << QStringList{"pong PONG :cookie"} << 9;
        QTest::newRow("PING with the server's prefix")
            << QStringList{":irc.test PING :y"} << QStringList{"pong PONG :y"} << 9;
        // Without a token the answer is the server's name, which the link keeps upper-cased.
        QTest::newRow("PING without token")
            << QStringList{"PING :"} << QStringList{"pong PONG :IRC.TEST"} << 9;

        // The listing and its refusals.
        QTest::newRow("hybrid listing")
            << QStringList{":irc.example.net 364 Pelmor hub.example.net irc.example.net :1 "
                           "Example hub",
                           ":irc.example.net 364 Pelmor services.example.net hub.example.net :2 "
                           "Example services",
                           ":irc.example.net 364 Pelmor irc.example.net irc.example.net :0 "
                           "Example server",
                           ":irc.example.net 365 Pelmor * :End of /LINKS list."}
            << QStringList{"links hub.example.net,services.example.net,irc.example.net"} << 9;
        QTest::newRow("ngircd names as the server spells them")
            << QStringList{":hub.test.net 364 Pelmor LEAF1.test.net hub.test.net :1 corvane "
                           "test server LEAF1.test.net",
                           ":hub.test.net 365 Pelmor * :End of LINKS list"}
            << QStringList{"links LEAF1.test.net"} << 9;
        QTest::newRow("hybrid 263")
            << QStringList{":irc.example.net 263 Pelmor LINKS :Server load is temporarily too "
                           "heavy. Please wait a while and try again."}
            << QStringList{"links refused, paced"} << 9;
        // 451 counts as a refusal of LINKS even before the welcome, and unlike 263 it is not a
        // matter of pacing.
        QTest::newRow("InspIRCd 451 before the welcome")
            << QStringList{":irc.example.org 451 * LINKS :You have not registered."}
            << QStringList{"links refused"} << 9;
        // The 001 comes first because the link treats an error number differently before
        // registration, when it is passed on as the server's own text.
        QTest::newRow("LINKS unknown")
            << QStringList{":irc.test 001 Pelmor :Welcome",
                           ":irc.test 421 Pelmor LINKS :Unknown command"}
            << QStringList{"welcome irc.test", "refused 421 [LINKS] Unknown command"} << 9;
        QTest::newRow("LINKS for operators only")
            << QStringList{":irc.test 001 Pelmor :Welcome",
                           ":irc.test 481 Pelmor :Permission Denied- You're not an IRC operator"}
            << QStringList{"welcome irc.test",
                           "refused 481 [] Permission Denied- You're not an IRC operator"}
            << 9;

        // The server count.
        QTest::newRow("ngircd 251")
            << QStringList{":hub.test.net 251 Pelmor :There are 1 users and 0 services on 3 "
                           "servers"}
            << QStringList{"count 3"} << 9;
        // The 9 belongs to the users and must not be taken instead; the whole text is passed on so
        // that it can be shown.
        QTest::newRow("251 without a count")
            << QStringList{":irc.test 251 Pelmor :There are 9 users on many servers"}
            << QStringList{"unreadable count There are 9 users on many servers"} << 9;

        // The server's own words.
        QTest::newRow("ERROR of a ping timeout")
            << QStringList{"ERROR :Closing link: 127.0.0.1 (Ping timeout)"}
            << QStringList{"server Closing link: 127.0.0.1 (Ping timeout)"} << 9;
        // The text runs from the first colon after ERROR to the end of the line, so the colons in
        // "link:" and "Quit:" stay in it.
        QTest::newRow("InspIRCd ERROR at quit")
            << QStringList{"ERROR :Closing link: (Pelmor@127.0.0.1) [Quit: Pelmor]"}
            << QStringList{"server Closing link: (Pelmor@127.0.0.1) [Quit: Pelmor]"} << 9;
        QTest::newRow("banned") << QStringList{":irc.test 465 * :You are banned from this server"}
                                << QStringList{"server You are banned from this server"} << 9;
        // The prefix hub.test differs from the irc.test the link was built with: a server's notice
        // need not come from the host that was asked for.
        QTest::newRow("server NOTICE to us")
            << QStringList{":hub.test NOTICE Pelmor :*** LINKS has been disabled"}
            << QStringList{"notice *** LINKS has been disabled"} << 9;
        QTest::newRow("hybrid NOTICE AUTH")
            << QStringList{":irc.example.net NOTICE AUTH :*** Looking up your hostname..."}
            << QStringList{} << 9;
        // Addressed to our nick, but the prefix has the nick!user@host form of a user, so it must
        // not pass for the server's word.
        QTest::newRow("a user's NOTICE")
            << QStringList{":mallory!m@evil.test NOTICE Pelmor :Split found : leaf2.test.net"}
            << QStringList{} << 9;
    }
    void line() {
        QFETCH(QStringList, lines);
        QFETCH(QStringList, told);
        QFETCH(int, nickLen);
        // The last argument is the nick the rows expect. A new link for each row keeps
        // registration, nick length and nick tries from leaking into the next.
        TCorvane link(6667, "irc.test", "Pelmor", "host.test", "Pelmor", "Pelmor");
        QCOMPARE(Told(link, lines), told);
        QCOMPARE(link.NickLen, nickLen);
    }
};

QTEST_GUILESS_MAIN(tst_IrcLine)
#include "tst_irc_line.moc"
