// The fixtures themselves: a fault here would show up as a fault of the code under test.

#include "support/loop_gaps.h"
#include "support/loopback_posix.h"
#include "support/ngircd_network.h"
#include "support/scripted_irc_server.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sys/socket.h>
#include <thread>

namespace {

// Checks the test fixtures against known input: the scripted IRC server, the ngircd network with
// its probe client, and the event loop probe. A slot ending in _data fills rows that the slot of
// the same name fetches. Server and client sockets mostly share the test's thread, so bytes move
// only while a wait spins the event loop or blocks on a socket. The ngircd tests skip when it is
// not installed. They read replies by word index through this helper, which gives an empty array
// for a missing word, so a short reply fails its comparison instead of reading out of range.
QByteArray ircWord(const QByteArray& line, int index) {
    return IrcProbe::wordsOf(line).value(index);
}

} // namespace

// Qt Test runs the private slots in the order declared here, and once per row where a _data slot
// exists. The class has no fields: each test builds its own server or network, so no case depends
// on what an earlier one left behind.
class tst_Fixtures : public QObject {
    Q_OBJECT

private slots:
    void scriptedServerFramesLines_data();
    void scriptedServerFramesLines();
    void scriptedServerExpectsCrLf();
    void scriptedServerSendsListing();
    void scriptedServerEndsConnection_data();
    void scriptedServerEndsConnection();
    void scriptedServerTakesClientsInTurn();

    void ngircdRegistration_data();
    void ngircdRegistration();
    void ngircdLinksFollowServers();
    void ngircdStoppedWithItsOwner();
    void ngircdStoppedWhenOwnerEnds();

    void loopGapsSeeAHold_data();
    void loopGapsSeeAHold();
};

void tst_Fixtures::scriptedServerFramesLines_data() {
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QByteArray>("rest");

    QTest::newRow("two lines in one write")
        << QList<QByteArray>{"USER u h h :r\r\nNICK n\r\n"}
        << QList<QByteArray>{"USER u h h :r\r\n", "NICK n\r\n"} << QByteArray();
    // Three writes, "LI", "NKS\r" and "\n", must come out as the one line "LINKS\r\n": the LF ends
    // a line, not the end of a write, even when CR and LF arrive apart.
    QTest::newRow("line cut across writes")
        << QList<QByteArray>{"LI", "NKS\r", "\n"} << QList<QByteArray>{"LINKS\r\n"} << QByteArray();
    QTest::newRow("LF only kept as sent")
        << QList<QByteArray>{"PONG X\n"} << QList<QByteArray>{"PONG X\n"} << QByteArray();
    QTest::newRow("bytes after the last LF")
        << QList<QByteArray>{"A\r\nB"} << QList<QByteArray>{"A\r\n"} << QByteArray("B");
    // A line with no text still counts: "\r\n\n" gives "\r\n" and then "\n", neither of them null,
    // since null means that no line came.
    QTest::newRow("empty line") << QList<QByteArray>{"\r\n\n"} << QList<QByteArray>{"\r\n", "\n"}
                                << QByteArray();
}

void tst_Fixtures::scriptedServerFramesLines() {
    QFETCH(QList<QByteArray>, writes);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QByteArray, rest);

    ScriptedIrcServer server;
    QVERIFY(server.isListening());
    QTcpSocket client;
    // Returns before the connection is made; waitForClient() below spins the loop that both ends
    // need to finish it.
    client.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(server.waitForClient());
    QVERIFY(server.clientConnected());
    for (const QByteArray& bytes : writes) {
        client.write(bytes);
        // Hands each piece to the kernel before the next is written. Without it the socket could
        // join them in its buffer, and the cut line would go out whole.
        QVERIFY(client.waitForBytesWritten(2000));
    }
    for (const QByteArray& line : lines)
        QCOMPARE(server.nextLine(), line);
    // An incomplete line is not returned. For "A\r\nB" the "B" has no LF, so this times out with
    // null and must leave "B" in unreadBytes() for the next check.
    QVERIFY(server.nextLine(200).isNull());
    QTRY_COMPARE(server.unreadBytes(), rest);
    // Taking lines empties only the unread part; the full record still equals all the writes
    // joined.
    QCOMPARE(server.receivedBytes(), writes.join());
}

void tst_Fixtures::scriptedServerExpectsCrLf() {
    ScriptedIrcServer server;
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(server.waitForClient());
    client.write("NICK a\nNICK b\r\nNICK cc\r\n");
    // The text matches but the line ended in a bare LF, so it must be refused. The refused line is
    // consumed all the same, which is why the next expectation meets "NICK b".
    QVERIFY(!server.expectLine("NICK a"));
    QCOMPARE(server.lastLine(), QByteArray("NICK a\n"));
    QVERIFY(server.expectLine("NICK b"));
    // "NICK cc" begins with "NICK c", so this fails only if the whole line is compared and not
    // just its start.
    QVERIFY(!server.expectLine("NICK c"));
    // All three lines are taken by now. The timeout must also clear lastLine(), or it would still
    // show "NICK cc".
    QVERIFY(!server.expectLine("anything", 100));
    QVERIFY(server.lastLine().isNull());
    QVERIFY(server.expectSilence(100));
    client.write("X");
    // The 2000 ms is only an upper bound, as expectSilence() returns at the first byte. The wait
    // also lets the client's buffered "X" go out.
    QVERIFY(!server.expectSilence(2000));
}

void tst_Fixtures::scriptedServerSendsListing() {
    ScriptedIrcServer server;
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(server.waitForClient());
    server.sendLinks("Pelmor", {"a.test", "b.test"});
    const QByteArray expected = ":hub.test 364 Pelmor a.test hub.test :1 info\r\n"
                                ":hub.test 364 Pelmor b.test hub.test :1 info\r\n"
                                ":hub.test 365 Pelmor * :End of LINKS list\r\n";
    QCOMPARE(ScriptedIrcServer::linksListing("Pelmor", {"a.test", "b.test"}), expected);
    QByteArray got;
    // The reply may arrive in pieces, so each retry appends what came since the last one.
    // Evaluating the expression again is harmless because readAll() has already emptied the
    // socket.
    QTRY_COMPARE((got += client.readAll()), expected);
    server.send("PING :x\r\n");
    got.clear();
    QTRY_COMPARE((got += client.readAll()), QByteArray("PING :x\r\n"));
}

void tst_Fixtures::scriptedServerEndsConnection_data() {
    QTest::addColumn<bool>("reset");
    QTest::addColumn<int>("recvResult");
    QTest::addColumn<int>("recvErrno");
    // What recv() reports to the peer: 0 with no error after a FIN, -1 with ECONNRESET after an
    // RST.
    QTest::newRow("close sends FIN") << false << 0 << 0;
    QTest::newRow("reset sends RST") << true << -1 << ECONNRESET;
}

void tst_Fixtures::scriptedServerEndsConnection() {
    QFETCH(bool, reset);
    QFETCH(int, recvResult);
    QFETCH(int, recvErrno);

    ScriptedIrcServer server;
    // A raw blocking client, so the test sees exactly whether the fixture sent FIN or RST.
    loopback::Fd client = loopback::ConnectTo(server.port());
    QVERIFY(client.Valid());
    const int fd = client.Get();
    QVERIFY(server.waitForClient());
    if (reset)
        server.resetClient();
    else
        server.closeClient();
    int result = 0;
    int error = 0;
    char byte = 0;
    // The descriptor blocks, so MSG_DONTWAIT keeps recv() from stalling the thread whose event
    // loop the server needs. EAGAIN or EWOULDBLOCK means nothing has arrived yet and the wait goes
    // on; any other outcome ends it.
    const bool ended = QTest::qWaitFor([&] {
        result = static_cast<int>(::recv(fd, &byte, 1, MSG_DONTWAIT));
        // errno means something only after a failed call. Setting 0 otherwise keeps a stale value
        // from an earlier poll, such as EAGAIN, out of the FIN row's comparison.
        error = result < 0 ? errno : 0;
        return !(result < 0 && (error == EAGAIN || error == EWOULDBLOCK));
    });
    client.Reset();
    QVERIFY(ended);
    QCOMPARE(result, recvResult);
    QCOMPARE(error, recvErrno);
    QVERIFY(!server.clientConnected());
}

void tst_Fixtures::scriptedServerTakesClientsInTurn() {
    ScriptedIrcServer server;
    QTcpSocket first;
    first.connectToHost(QHostAddress::LocalHost, server.port());
    // Succeeds before the server has accepted anything: the kernel completes the handshake for a
    // listening socket. Both clients are thus connected, with their bytes sent, before the
    // server's first wait.
    QVERIFY(first.waitForConnected(2000));
    first.write("FIRST\r\n");
    QVERIFY(first.waitForBytesWritten(2000));
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(second.waitForConnected(2000));
    second.write("SECOND\r\n");
    QVERIFY(second.waitForBytesWritten(2000));

    QVERIFY(server.waitForClient());
    QVERIFY(server.expectLine("FIRST"));
    first.disconnectFromHost();
    QVERIFY(server.waitForClientClosed());
    QVERIFY(!server.clientConnected());

    // The second client connected and wrote while the first was still to be served. Its connection
    // and its early bytes must both have been kept.
    QVERIFY(server.waitForClient());
    QVERIFY(server.clientConnected());
    QVERIFY(server.expectLine("SECOND"));
    // The record starts anew with each client, so "FIRST" must not be in it, while
    // connectionCount() goes on counting both.
    QCOMPARE(server.receivedBytes(), QByteArray("SECOND\r\n"));
    QCOMPARE(server.connectionCount(), 2);
    QVERIFY(!server.waitForClient(100));
}

// The end-to-end tests rely on these: a client is registered only after it echoes the auth
// PING, a LINKS before that is refused with 451, and --ident turns on the host look-up.
void tst_Fixtures::ngircdRegistration_data() {
    QTest::addColumn<bool>("ident");
    QTest::addColumn<QByteArray>("host");
    QTest::newRow("plain") << false << QByteArray("127.0.0.1");
    QTest::newRow("ident") << true << QByteArray("localhost");
}

void tst_Fixtures::ngircdRegistration() {
    if (!NgircdNetwork::isInstalled())
        QSKIP("ngircd is not installed (Debian package ngircd)");
    QFETCH(bool, ident);
    QFETCH(QByteArray, host);

    NgircdNetwork network;
    QVERIFY2(network.start(0, ident), qPrintable(network.lastError()));
    QCOMPARE(network.port(NgircdNetwork::Leaf2), network.hubPort() + 2);
    QCOMPARE(network.port(QStringLiteral("leaf1")), network.hubPort() + 1);

    IrcProbe early;
    // With automatic answers on, readLine() would reply to the PING and hide it. Registration has
    // to stay pending here, so that LINKS is still refused and the token can be checked.
    early.setAnswerPings(false);
    QVERIFY2(early.connectToServer(network.hubPort()), qPrintable(early.errorString()));
    early.sendLine("USER early 0 * :early");
    early.sendLine("NICK early");
    early.sendLine("LINKS");
    const QByteArray ping = early.readLine(10000);
    QCOMPARE(IrcProbe::commandOf(ping), QByteArray("PING"));
    const QByteArray token = ircWord(ping, 1);
    // toULongLong() gives 0 for text that is not a number, so this takes only a positive decimal
    // token.
    QVERIFY2(!token.isEmpty() && token.toULongLong() > 0, ping.constData());
    const QByteArray refusal = early.readLine();
    QCOMPARE(ircWord(refusal, 0), QByteArray(":hub.test.net"));
    QCOMPARE(IrcProbe::commandOf(refusal), QByteArray("451"));
    early.sendLine("PONG :" + token);
    QByteArray line;
    // Skips whatever comes before the welcome. A null line, from a timeout or a closed connection,
    // ends the loop too, and the comparison after it then fails instead of the test hanging.
    while (!(line = early.readLine()).isNull() && IrcProbe::commandOf(line) != "001") {
    }
    QCOMPARE(IrcProbe::commandOf(line), QByteArray("001"));

    IrcProbe other;
    QVERIFY2(other.registerAt(network.hubPort(), "other"), qPrintable(other.errorString()));
    QVERIFY(other.answeredAuthPing());
    const QList<QByteArray> whois = other.whois("early");
    QVERIFY2(!whois.isEmpty(), qPrintable(other.errorString()));
    const auto user = std::find_if(whois.cbegin(), whois.cend(), [](const QByteArray& reply) {
        return IrcProbe::commandOf(reply) == "311";
    });
    QVERIFY(user != whois.cend());
    // Words of a 311 reply, counted from 0: prefix, numeric, the asking nick, the nick asked
    // about, user, host. The nick is therefore word 3 and the host word 5.
    QCOMPARE(ircWord(*user, 3), QByteArray("early"));
    QCOMPARE(ircWord(*user, 5), host);
    QCOMPARE(IrcProbe::commandOf(whois.last()), QByteArray("318"));

    // Stopped explicitly, although the destructor would do it, so that a failing stop is reported
    // with its error.
    QVERIFY2(network.stop(), qPrintable(network.lastError()));
}

void tst_Fixtures::ngircdLinksFollowServers() {
    if (!NgircdNetwork::isInstalled())
        QSKIP("ngircd is not installed (Debian package ngircd)");
    NgircdNetwork network;
    QVERIFY2(network.start(), qPrintable(network.lastError()));
    QList<qint64> pids;
    for (const QString& name : NgircdNetwork::serverNames()) {
        // Kept in the order of serverNames(), hub, leaf1, leaf2, so pids[1] below is leaf1.
        pids << network.pid(name);
        QVERIFY2(network.isOurServerProcess(pids.last()), qPrintable(name));
    }

    IrcProbe probe;
    QVERIFY2(probe.registerAt(network.hubPort(), "watcher"), qPrintable(probe.errorString()));
    QVERIFY(probe.answeredAuthPing());
    QStringList links = probe.links();
    QCOMPARE(links.size(), 3);
    // The queried server comes last, at hop 0.
    QCOMPARE(links.last(), NgircdNetwork::Hub);
    QVERIFY(links.contains(NgircdNetwork::Leaf1));
    QVERIFY(links.contains(NgircdNetwork::Leaf2));

    QVERIFY2(network.stopServer(NgircdNetwork::Leaf1), qPrintable(network.lastError()));
    QVERIFY(!network.isOurServerProcess(pids[1]));
    QCOMPARE(network.pid(NgircdNetwork::Leaf1), 0);
    links = probe.links();
    // The exact order can be compared here: one leaf is left and the queried hub comes last.
    QCOMPARE(links, (QStringList{NgircdNetwork::Leaf2, NgircdNetwork::Hub}));

    QVERIFY2(network.startServer(QStringLiteral("leaf1")), qPrintable(network.lastError()));
    // Appended, not replaced: the list now holds four PIDs, both the old and the new leaf1, and
    // the loop after stop() checks them all.
    pids << network.pid(NgircdNetwork::Leaf1);
    QVERIFY(network.isOurServerProcess(pids.last()));
    links = probe.links();
    QCOMPARE(links.size(), 3);
    QVERIFY(links.contains(NgircdNetwork::Leaf1));
    QVERIFY(network.waitLinked({QStringLiteral("leaf1"), NgircdNetwork::Leaf2}));

    // Starting a running server must fail with a message, not launch a second process.
    QVERIFY(!network.startServer(NgircdNetwork::Leaf2));
    QVERIFY(network.lastError().contains(QStringLiteral("already running")));

    probe.quit();
    QVERIFY2(network.stop(), qPrintable(network.lastError()));
    for (const qint64 pid : std::as_const(pids))
        QVERIFY2(!network.isOurServerProcess(pid), qPrintable(QString::number(pid)));
    QCOMPARE(network.pid(NgircdNetwork::Hub), 0);
}

void tst_Fixtures::ngircdStoppedWithItsOwner() {
    if (!NgircdNetwork::isInstalled())
        QSKIP("ngircd is not installed (Debian package ngircd)");
    // Declared outside the block because the checks need them after the network's destructor has
    // run.
    QString directory;
    QList<qint64> pids;
    {
        NgircdNetwork network;
        QVERIFY2(network.start(), qPrintable(network.lastError()));
        directory = network.directory();
        for (const QString& name : NgircdNetwork::serverNames())
            pids << network.pid(name);
    }
    for (const qint64 pid : std::as_const(pids)) {
        // pid() gives 0 when no process is recorded; without this check, a server that was never
        // seen running could pass the next one.
        QVERIFY(pid > 0);
        QVERIFY2(!NgircdNetwork::isServerProcessIn(pid, directory),
                 qPrintable(QString::number(pid)));
    }
    QVERIFY(!QFileInfo::exists(directory));
}

// A test process that dies without its destructors must not leave servers behind; a child
// of the test stands in for it here.
void tst_Fixtures::ngircdStoppedWhenOwnerEnds() {
    if (!NgircdNetwork::isInstalled())
        QSKIP("ngircd is not installed (Debian package ngircd)");
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    QProcess owner;
    owner.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(owner.waitForStarted());

    // Whatever happens below, nothing of this network outlives the test.
    const auto cleanup = qScopeGuard([&] {
        QProcess::execute(QStringLiteral("bash"),
                          {NgircdNetwork::scriptPath(), QStringLiteral("stop"), directory.path()});
    });
    // As NgircdNetwork does: free ports may be taken by another test before the servers bind
    // them, so elsewhere again.
    QByteArray error;
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        const quint16 base = NgircdNetwork::findFreeBasePort();
        QVERIFY(base != 0);
        QProcess script;
        script.start(QStringLiteral("bash"),
                     {NgircdNetwork::scriptPath(), QStringLiteral("start"), directory.path(),
                      QString::number(base), QStringLiteral("--owner"),
                      QString::number(owner.processId())});
        // Spins the event loop until the script ends, for at most 90 seconds an attempt.
        QVERIFY(QTest::qWaitFor([&] { return script.state() == QProcess::NotRunning; }, 90000));
        started = script.exitCode() == 0;
        // Collected over all attempts, so that a final failure shows why each one failed.
        error += script.readAllStandardError();
    }
    QVERIFY2(started, error.constData());
    QList<qint64> pids;
    for (const QString& name : NgircdNetwork::serverNames()) {
        // No NgircdNetwork exists here to ask, so the PID is read from the server's own file, for
        // example hub.test.net.pid.
        QFile file(directory.filePath(name + QStringLiteral(".pid")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        pids << file.readAll().trimmed().toLongLong();
        QVERIFY(NgircdNetwork::isServerProcessIn(pids.last(), directory.path()));
    }

    owner.kill();
    // Also reaps the child. Until then it would remain as a zombie whose PID still exists, and
    // could pass for a living owner.
    QVERIFY(owner.waitForFinished());
    for (const qint64 pid : std::as_const(pids))
        QTRY_VERIFY_WITH_TIMEOUT(!NgircdNetwork::isServerProcessIn(pid, directory.path()), 20000);
}

void tst_Fixtures::loopGapsSeeAHold_data() {
    QTest::addColumn<bool>("busy");
    QTest::newRow("working") << true;
    QTest::newRow("blocked") << false;
}

// A hold shorter than the bound of the tests that use the probe, longer than its period: seen
// whole whether the loop works or blocks, however loaded the machine (time spent waiting for a
// processor is not the program's, time spent working or blocked is).
void tst_Fixtures::loopGapsSeeAHold() {
    QFETCH(bool, busy);
    constexpr qint64 kHoldMs = 45;
    // CPU time of this thread in nanoseconds. It stands still while the thread waits for a
    // processor, so the busy loop really works for its 45 ms (45,000,000 ns) on a loaded machine
    // too.
    const auto threadNs = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        // Widened before multiplying, so the product is computed in 64 bits whatever the width of
        // time_t.
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    LoopGaps gaps;
    bool held = false;
    QVERIFY(gaps.Run(
        [&] {
            if (busy) {
                const qint64 from = threadNs();
                while (threadNs() - from < kHoldMs * 1000000) {
                }
            } else {
                // Sleeping uses almost no CPU time, so this row passes only if blocked time is
                // counted as well as working time.
                std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
            }
            // Set only after the whole hold, so the second callback cannot report the end too
            // early.
            held = true;
        },
        [&] { return held; }));
    QVERIFY2(gaps.Longest() >= kHoldMs, qPrintable(QString::number(gaps.Longest())));
    // Clock time also includes waiting for a processor, so it can only be equal or longer.
    QVERIFY(gaps.LongestByClock() >= gaps.Longest());
}

// Runs the tests under a QCoreApplication: there is an event loop for sockets and processes, but
// no display is needed.
QTEST_GUILESS_MAIN(tst_Fixtures)
#include "tst_fixtures.moc"
