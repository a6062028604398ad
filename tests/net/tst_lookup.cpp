// The look-up pool behind the asynchronous connect: a stalled look-up abandoned, look-ups
// bounded in threads, and no thread to be had.

#include "net/socket.h"
#include "net/winsock.h"
#include "support/client_fixtures.h"

#include <QTest>
#include <memory>
#include <system_error>

using namespace corvane;
using namespace client_fixtures;
using loopback::Fd;

class TestLookUp : public TClientTest {
    Q_OBJECT

private slots:
    void StalledLookUpIsAbandoned_data();
    void StalledLookUpIsAbandoned();
    void AbandonedLookUpsAreBounded_data();
    void AbandonedLookUpsAreBounded();
    void NoThreadForALookUp();
};

void TestLookUp::StalledLookUpIsAbandoned_data() {
    QTest::addColumn<TEnding>("end");
    QTest::addColumn<bool>("reconnects");
    QTest::newRow("Disconnect") << Disconnect() << false;
    QTest::newRow("Connected := False") << SetNotConnected() << false;
    QTest::newRow("destroyed") << Destroy() << false;
    QTest::newRow("Connect to another address") << ConnectAgain(false) << true;
}

void TestLookUp::StalledLookUpIsAbandoned() {
    QFETCH(TEnding, end);
    QFETCH(bool, reconnects);
    loopback::Listener listener;
    const auto gate = InstallGate(htonl(INADDR_LOOPBACK));
    const GateGuard opener{gate};
    const int descriptors = loopback::OpenDescriptors();
    const std::size_t registered = ws::RegisteredCount();

    ConnectLog log;
    auto c = StartAsync(log, "irc.test", listener.Port());
    QTRY_COMPARE(gate->Entered(), 1);
    QVERIFY(LoopTurns());
    QVERIFY(c->Connecting());
    QVERIFY(!c->Connected());
    QCOMPARE(log.Text(), QStringLiteral("0,1"));

    QString expected = QStringLiteral("0,1");
    Fd peer;
    end(c, listener.Port());
    if (reconnects) {
        QTRY_VERIFY(c->Connected());
        peer = listener.Accept();
        QVERIFY(peer.Valid());
        expected += QStringLiteral(",0,1,2,open");
    }
    if (c && !reconnects) {
        QVERIFY(!c->Connecting());
        QCOMPARE(c->Sock(), INVALID_SOCKET);
    }
    QCOMPARE(log.Text(), expected);

    // The late answer changes nothing.
    gate->Open();
    QTRY_COMPARE(gate->Answered(), 1);
    QTest::qWait(50);
    QCOMPARE(log.Text(), expected);
    QVERIFY(!listener.Pending());
    if (reconnects) {
        QVERIFY(c->Connected());
        return;
    }
    QCOMPARE(loopback::OpenDescriptors(), descriptors);
    QCOMPARE(ws::RegisteredCount(), registered);
    if (c) {
        // A second Connect after that works.
        c->SetConnected(true);
        QTRY_VERIFY(c->Connected());
        QCOMPARE(log.Text(), expected + QStringLiteral(",0,1,2,open"));
        QVERIFY(listener.Accept().Valid());
    }
    QVERIFY(FReported.isEmpty());
}

void TestLookUp::AbandonedLookUpsAreBounded_data() {
    QTest::addColumn<bool>("oneName");
    QTest::newRow("500 times the same name") << true;
    QTest::newRow("500 names") << false;
}

// Start and Stop clicked over and over against a resolver that does not answer: the look-ups
// are bounded in threads, and each name is looked up once at a time.
void TestLookUp::AbandonedLookUpsAreBounded() {
    QFETCH(bool, oneName);
    loopback::Listener listener;
    const auto gate = InstallGate(htonl(INADDR_LOOPBACK));
    const GateGuard opener{gate};
    const int threads = Threads();

    ConnectLog log;
    for (int i = 0; i < 500; ++i) {
        auto c = StartAsync(log, oneName ? AnsiString("irc.test") : "irc" + IntToStr(i) + ".test",
                            listener.Port());
        QCOMPARE(ws::LookUpThreads() <= ws::kLookUpThreads, true);
        c->Disconnect();
    }
    const int running = oneName ? 1 : ws::kLookUpThreads;
    QTRY_COMPARE(gate->Entered(), running);
    QVERIFY(LoopTurns());
    QCOMPARE(gate->Entered(), running);
    QCOMPARE(ws::LookUpThreads(), running);
    QVERIFY2(Threads() - threads <= running, qPrintable(QString::number(Threads() - threads)));

    // Answered at last: the ones that waited run in turn, never more at once, and nothing of
    // the abandoned attempts is told.
    gate->Open();
    QTRY_COMPARE_WITH_TIMEOUT(ws::LookUpThreads(), 0, 20000);
    QCOMPARE(gate->Answered(), oneName ? 1 : 500);
    QVERIFY(gate->MostInside() <= ws::kLookUpThreads);
    QTest::qWait(50);
    QVERIFY(!log.Text().contains(QStringLiteral("open")));
    QVERIFY(!log.Text().contains(QStringLiteral("error")));
    QVERIFY(!listener.Pending());

    // A look-up after them is answered as ever.
    auto c = StartAsync(log, "irc.test", listener.Port());
    QTRY_VERIFY(c->Connected());
    QVERIFY(listener.Accept().Valid());
    QVERIFY(FReported.isEmpty());
}

// Where no thread can be made the attempt fails with that error; the loop never resolves.
void TestLookUp::NoThreadForALookUp() {
    loopback::Listener listener;
    const auto gate = InstallGate(htonl(INADDR_LOOPBACK));
    const GateGuard opener{gate};
    gate->Open();
    ws::SetThreadStarter([](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    ConnectLog log;
    auto c = StartAsync(log, "irc.test", listener.Port());
    auto d = StartAsync(log, "irc2.test", listener.Port());
    QTRY_COMPARE(log.items.size(), std::size_t(6));
    ws::SetThreadStarter(nullptr);
    const QString failed =
        QStringLiteral("error:Could not resolve hostname\rWinsock Error : Operation would block");
    QCOMPARE(log.Text(), QStringList({"0", "1", "0", "1", failed, failed}).join(QLatin1Char(',')));
    QCOMPARE(gate->Entered(), 0);
    QCOMPARE(ws::LookUpThreads(), 0);
    QVERIFY(!c->Connecting());

    // Threads to be had again: the next attempt resolves.
    c->SetConnected(true);
    QTRY_VERIFY(c->Connected());
    QVERIFY(listener.Accept().Valid());
    QVERIFY(FReported.isEmpty());
}

QTEST_GUILESS_MAIN(TestLookUp)
#include "tst_lookup.moc"
