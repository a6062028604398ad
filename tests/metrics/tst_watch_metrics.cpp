// The metrics of a watch on a scripted server, as its hub tells them: requests and answers,
// a split found and over, a fall of the server count on a network that hides its links, a
// loss and the reconnect, and ident replies. The ticks are fired by the test.

#include "core/uWatch.h"
#include "core/watch_hub.h"
#include "ident/uIdentd.h"
#include "metrics/watch_binding.h"
#include "metrics_values.h"

#include "net/socket.h"
#include "support/local_watch.h"
#include "support/loopback.h"
#include "support/scripted_irc_server.h"
#include <prometheus/registry.h>

#include <QtTest>
#include <memory>

using namespace corvane;
using metrics_test::SeriesCount;
using metrics_test::Value;

class tst_WatchMetrics : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { SocketStartup(); }

    void init() {
        watch = std::make_unique<TWatch>();
        watch->Identd1->SetPort(0);
        hub = std::make_unique<TWatchHub>(*watch);
        metrics = std::make_unique<TWatchMetrics>("test", "irc.example.net:6667");
        hub->Subscribe(MetricsListener(*metrics, *watch));
    }
    void cleanup() {
        if (hub->Running())
            hub->Stop();
        hub.reset();
        watch.reset();
        metrics.reset();
    }

    void splitFoundAndOver();
    void countOnlyFall();
    void reconnect();
    void identReplies();
    void networkName();

private:
    double Of(const std::string& Name, const metrics_test::TLabels& Labels = {}) {
        return Value(*metrics->Collectable(), Name, Labels);
    }
    // Started on the scripted server, registered, up to the first LINKS.
    bool StartOn(ScriptedIrcServer& Irc) {
        hub->Start(LocalWatch(Irc.port()));
        if (!Irc.waitForClient() ||
            !QTest::qWaitFor([&] { return Irc.receivedBytes().endsWith("LINKS\r\n"); }, 5000))
            return false;
        while (!Irc.nextLine(0).isNull()) {
        }
        Irc.send(":hub.test 001 Pelmor :Welcome\r\n");
        return true;
    }
    // Answers the request in flight with a listing of Names, then fires the next tick; the
    // request that tick sends is returned.
    QByteArray Listing(ScriptedIrcServer& Irc, const QList<QByteArray>& Names) {
        Irc.sendLinks("Pelmor", Names);
        return NextTick(Irc);
    }
    QByteArray NextTick(ScriptedIrcServer& Irc) {
        if (!QTest::qWaitFor([&] { return watch->Timer1->isActive(); }, 5000))
            return {};
        watch->Timer1Timer();
        const QByteArray line = Irc.nextLine();
        return line.endsWith("\r\n") ? line.chopped(2) : line;
    }

    std::unique_ptr<TWatch> watch;
    std::unique_ptr<TWatchHub> hub;
    std::unique_ptr<TWatchMetrics> metrics;
};

void tst_WatchMetrics::splitFoundAndOver() {
    ScriptedIrcServer irc;
    const double before =
        double(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    QVERIFY(StartOn(irc));
    QCOMPARE(Of("corvane_links_asked_total"), 1.0);
    QCOMPARE(Listing(irc, {"hub.test", "leaf1.test", "leaf2.test"}), QByteArray("LINKS"));
    QCOMPARE(Of("corvane_connected"), 1.0);
    QCOMPARE(Of("corvane_servers_listed"), 3.0);
    QCOMPARE(Of("corvane_links_answered_total"), 1.0);
    QCOMPARE(Of("corvane_links_asked_total"), 2.0);
    QVERIFY(Of("corvane_last_answer_timestamp_seconds") >= before);

    QCOMPARE(Listing(irc, {"hub.test", "leaf2.test"}), QByteArray("LINKS"));
    QCOMPARE(Of("corvane_splits_found_total"), 1.0);
    QCOMPARE(Of("corvane_splits_open"), 1.0);
    QCOMPARE(Of("corvane_servers_listed"), 2.0);
    QVERIFY(Of("corvane_split_started_timestamp_seconds", {{"server", "leaf1.test"}}) >= before);
    // The network as the watch names it, its host and port for want of a NETWORK=, and the
    // address of this run, whatever the metrics were made with.
    const std::string network = "127.0.0.1:" + std::to_string(irc.port());
    QCOMPARE(
        Of("corvane_split_started_timestamp_seconds", {{"network", network}, {"address", network}}),
        Of("corvane_split_started_timestamp_seconds", {{"server", "leaf1.test"}}));

    QCOMPARE(Listing(irc, {"hub.test", "leaf1.test", "leaf2.test"}), QByteArray("LINKS"));
    QCOMPARE(Of("corvane_splits_over_total"), 1.0);
    QCOMPARE(Of("corvane_splits_open"), 0.0);
    QCOMPARE(SeriesCount(*metrics->Collectable(), "corvane_split_started_timestamp_seconds"),
             std::size_t(0));
    const auto h = metrics_test::Find(*metrics->Collectable(), "corvane_split_duration_seconds");
    QVERIFY(h);
    QCOMPARE(h->histogram.sample_count, std::uint64_t(1));

    // A refused request is counted, and the watch asks again.
    irc.send(":hub.test 263 Pelmor LINKS :Please wait a while and try again.\r\n");
    QVERIFY(!NextTick(irc).isEmpty());
    QCOMPARE(Of("corvane_links_refused_total"), 1.0);

    hub->Stop();
    QCOMPARE(Of("corvane_connected"), 0.0);
}

void tst_WatchMetrics::countOnlyFall() {
    ScriptedIrcServer irc;
    QVERIFY(StartOn(irc));
    irc.send(":hub.test 251 Pelmor :There are 9 users and 0 services on 3 servers\r\n");
    // Two bare listings and a count that has more: the links are hidden.
    QCOMPARE(Listing(irc, {}), QByteArray("LINKS"));
    QCOMPARE(Listing(irc, {"hub.test"}), QByteArray("LUSERS"));
    irc.send(":hub.test 251 Pelmor :There are 9 users and 0 services on 3 servers\r\n");
    QCOMPARE(NextTick(irc), QByteArray("LINKS"));
    QCOMPARE(Listing(irc, {"hub.test"}), QByteArray("LUSERS"));
    QCOMPARE(Of("corvane_links_hidden"), 1.0);
    QCOMPARE(Of("corvane_servers_counted"), 3.0);
    QVERIFY(Of("corvane_lusers_asked_total") >= 2.0);

    irc.send(":hub.test 251 Pelmor :There are 9 users and 0 services on 2 servers\r\n");
    QCOMPARE(NextTick(irc), QByteArray("LUSERS"));
    QCOMPARE(Of("corvane_servers_counted"), 2.0);
    QCOMPARE(Of("corvane_servers_lost_unlisted"), 1.0);
    // Nothing to name it by: no split series.
    QCOMPARE(Of("corvane_splits_open"), 0.0);
    irc.send(":hub.test 251 Pelmor :There are 9 users and 0 services on 3 servers\r\n");
    QCOMPARE(NextTick(irc), QByteArray("LUSERS"));
    QCOMPARE(Of("corvane_servers_lost_unlisted"), 0.0);

    // A count the watch cannot read: LUSERS is given up.
    irc.send(":hub.test 251 Pelmor :There are 9 users on the network\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(Of("corvane_lusers_given_up_total"), 1.0, 5000);
}

void tst_WatchMetrics::reconnect() {
    ScriptedIrcServer irc;
    QVERIFY(StartOn(irc));
    QCOMPARE(Listing(irc, {"hub.test", "leaf1.test"}), QByteArray("LINKS"));
    QCOMPARE(Of("corvane_connected"), 1.0);
    irc.closeClient();
    QTRY_COMPARE_WITH_TIMEOUT(Of("corvane_connected"), 0.0, 5000);
    QCOMPARE(Of("corvane_reconnects_total"), 0.0);
    QTRY_VERIFY_WITH_TIMEOUT(watch->ReconnectTimer->isActive(), 5000);
    watch->ReconnectTimerTimer();
    QVERIFY(irc.waitForClient());
    QTRY_VERIFY_WITH_TIMEOUT(irc.receivedBytes().endsWith("LINKS\r\n"), 5000);
    irc.send(":hub.test 001 Pelmor :Welcome back\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(Of("corvane_reconnects_total"), 1.0, 5000);
    QCOMPARE(Of("corvane_connected"), 1.0);
}

void tst_WatchMetrics::identReplies() {
    ScriptedIrcServer irc;
    QVERIFY(StartOn(irc));
    const std::uint16_t port = loopback::LocalPort(watch->Identd1->Socket()->Sock());
    // The ident server answers on this thread's loop: the wait spins it.
    const auto ask = [port](const std::string& Query) {
        loopback::Fd s = loopback::ConnectTo(port);
        ::send(s.Get(), Query.data(), Query.size(), MSG_NOSIGNAL);
        char buf[256];
        return QTest::qWaitFor([&] { return ::recv(s.Get(), buf, sizeof buf, MSG_DONTWAIT) > 0; },
                               5000);
    };
    QVERIFY(ask("6193, 23\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(Of("corvane_ident_answered_total"), 1.0, 5000);
    // A line past the bound gets the error reply.
    QVERIFY(ask(std::string(TIdentd::kMaxLine + 1, '1')));
    QTRY_COMPARE_WITH_TIMEOUT(Of("corvane_ident_refused_total"), 1.0, 5000);
    QCOMPARE(Of("corvane_ident_answered_total"), 1.0);
}

// The server's NETWORK= names the series from the next answer on, before any event.
void tst_WatchMetrics::networkName() {
    ScriptedIrcServer irc;
    QVERIFY(StartOn(irc));
    irc.send(":hub.test 005 Pelmor NETWORK=TestNet NICKLEN=9 :are supported\r\n");
    QCOMPARE(Listing(irc, {"hub.test", "leaf1.test"}), QByteArray("LINKS"));
    QCOMPARE(Of("corvane_servers_listed", {{"network", "TestNet"}}), 2.0);
    QVERIFY(std::isnan(Of("corvane_servers_listed", {{"network", "test"}})));
}

QTEST_GUILESS_MAIN(tst_WatchMetrics)
#include "tst_watch_metrics.moc"
