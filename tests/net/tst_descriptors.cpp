// The descriptors and registrations of the connecting socket: none lost over failed
// connects, closes by the peer and reconnects.

#include "net/socket.h"
#include "net/winsock.h"
#include "support/client_fixtures.h"

#include <QTest>

using namespace corvane;
using namespace client_fixtures;
using loopback::Fd;

// Counts the process's open descriptors and the socket layer's registrations before and after one
// client socket goes through its connects, and requires both counts to end where they began. Each
// data row picks which steps run, and they run in a fixed order: the refused connect, the close by
// the peer, then the loop of connects. The client socket lives in an inner block, so its
// destructor has run before the last counts are taken.
class TestDescriptors : public TClientTest {
    Q_OBJECT

private slots:
    void DescriptorsAreNotLost_data();
    void DescriptorsAreNotLost();
};

void TestDescriptors::DescriptorsAreNotLost_data() {
    QTest::addColumn<bool>("refusedFirst");
    QTest::addColumn<bool>("closedByPeerFirst");
    QTest::addColumn<int>("connects");
    QTest::addColumn<bool>("disconnectEach"); // Connected := False after each connect

    QTest::newRow("refused, then connected") << true << false << 1 << false;
    QTest::newRow("closed by peer, then connected") << false << true << 1 << false;
    QTest::newRow("50 connects and disconnects") << false << false << 50 << true;
    QTest::newRow("refused, then destroyed") << true << false << 0 << false;
}

void TestDescriptors::DescriptorsAreNotLost() {
    QFETCH(bool, refusedFirst);
    QFETCH(bool, closedByPeerFirst);
    QFETCH(int, connects);
    QFETCH(bool, disconnectEach);
    loopback::Listener listener;
    const loopback::RefusingPort refusing;
    {
        // One connect and close comes before the baseline, so that whatever the layer opens once
        // and keeps is already counted in before.
        TClientSocket warm(nullptr);
        Fd peer = Open(warm, listener);
    }
    loopback::Spin();
    const int before = loopback::OpenDescriptors();
    const std::size_t registered = ws::RegisteredCount();
    {
        TClientSocket c(nullptr);
        int closes = 0;
        c.OnClose = [&](TObject*, int) { ++closes; };
        if (refusedFirst) {
            c.Port = std::to_string(refusing.Port());
            QVERIFY_THROWS_EXCEPTION(ESocketError, c.SetConnected(true));
            QVERIFY(c.Sock() != INVALID_SOCKET);
            // The failed connect leaves the client holding its socket, hence one descriptor above
            // the baseline; in the row with 0 connects only the destructor is left to release it.
            QCOMPARE(loopback::OpenDescriptors(), before + 1);
        }
        if (closedByPeerFirst) {
            Fd peer = Open(c, listener);
            peer.Reset();
            QTRY_COMPARE(closes, 1);
            QVERIFY(c.Sock() != INVALID_SOCKET);
        }
        for (int i = 0; i < connects; ++i) {
            Fd peer = Open(c, listener);
            QVERIFY(peer.Valid());
            QVERIFY(c.Connected());
            if (disconnectEach)
                c.SetConnected(false);
            else
                QCOMPARE(loopback::OpenDescriptors(), before + 2);
        }
    }
    loopback::Spin();
    QCOMPARE(loopback::OpenDescriptors(), before);
    QCOMPARE(ws::RegisteredCount(), registered);
}

QTEST_GUILESS_MAIN(TestDescriptors)
#include "tst_descriptors.moc"
