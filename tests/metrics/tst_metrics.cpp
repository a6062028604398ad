// The watch's metrics as a scraper reads them: values after splits, counts and reconnects,
// the bound on the split series, the text checked by promtool, the endpoint's address.

#include "metrics/endpoint.h"
#include "metrics/process_metrics.h"
#include "metrics/watch_metrics.h"
#include "metrics_values.h"
#include "promtool.h"
#include "support/http_get.h"

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <sstream>

using namespace corvane;
using namespace std::chrono_literals;
using metrics_test::SeriesCount;
using metrics_test::Value;

namespace {

// Every start time is given as an offset from this fixed instant, so the expected timestamps don't
// depend on the clock of the machine.
const TWallTime kT0 = TWallTime(std::chrono::seconds(1798000000));

// The form the timestamp gauges hold: seconds since the epoch as a double. QCOMPARE compares
// doubles with a relative tolerance of 1e-12, about 0.002 s at this size, so a gauge that is off
// by one second still fails.
double At(TWallTime T) {
    return std::chrono::duration<double>(T.time_since_epoch()).count();
}

// Joins the families of the sources in the order given and serializes them in one go. Families of
// the same name are not merged, so two sources that share one would have it twice in the text.
std::string Exposition(const std::vector<std::shared_ptr<prometheus::Collectable>>& Sources) {
    std::vector<prometheus::MetricFamily> families;
    for (const auto& s : Sources) {
        // Collect returns a new vector on each call, so it is kept here: begin and end must come
        // from the same one.
        auto f = s->Collect();
        families.insert(families.end(), f.begin(), f.end());
    }
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

using loopback::HttpGet;

} // namespace

// Qt Test runs the private slots in the order declared, and a slot ending in _data fills the table
// for the one without the suffix. Each test builds its own TWatchMetrics, so no count carries over
// from one to the next.
class tst_metrics : public QObject {
    Q_OBJECT

private slots:
    void splitFoundAndOver();
    void namesAndLabels_data();
    void namesAndLabels();
    void countOnlyFall();
    void connectionAndRequests();
    void seriesCap();
    void stopClearsOpenSplits();
    void networkNameLearntLater();
    void expositionPassesPromtool();
    void listenAddress_data();
    void listenAddress();
    void endpointServesAndRefusesPortInUse();
};

void tst_metrics::splitFoundAndOver() {
    TWatchMetrics m("example", "irc.example.net:6667");
    // Value and Find collect anew on each call, so this one reference shows the state after every
    // later step.
    const auto& r = *m.Collectable();
    m.Started(kT0);
    m.Listed(3, kT0 + 2s);
    QCOMPARE(Value(r, "corvane_servers_listed"), 3.0);
    QCOMPARE(Value(r, "corvane_last_answer_timestamp_seconds"), At(kT0 + 2s));
    m.SplitFound("leaf1.test.net", kT0 + 4s);
    // No tree known: no root label.
    const auto split = metrics_test::Find(r, "corvane_split_started_timestamp_seconds");
    // QVERIFY leaves the test on failure, so the empty optional is never dereferenced below.
    QVERIFY(split);
    QVERIFY(std::none_of(split->label.begin(), split->label.end(),
                         [](const auto& l) { return l.name == "root"; }));
    QCOMPARE(Value(r, "corvane_splits_found_total"), 1.0);
    QCOMPARE(Value(r, "corvane_splits_open"), 1.0);
    QCOMPARE(Value(r, "corvane_split_started_timestamp_seconds", {{"server", "leaf1.test.net"}}),
             At(kT0 + 4s));
    // Every series carries the watch's labels.
    QCOMPARE(Value(r, "corvane_split_started_timestamp_seconds",
                   {{"network", "example"}, {"address", "irc.example.net:6667"}}),
             At(kT0 + 4s));

    // The length is handed in, not worked out from the start time: found at kT0 + 4s, over with
    // 192s, and the histogram's sum must be just that 192.
    m.SplitOver("leaf1.test.net", 192s);
    QCOMPARE(Value(r, "corvane_splits_over_total"), 1.0);
    QCOMPARE(Value(r, "corvane_splits_open"), 0.0);
    QCOMPARE(SeriesCount(r, "corvane_split_started_timestamp_seconds"), std::size_t(0));
    // Find and not Value, as Value reads only the counter or the gauge of a series, never its
    // histogram.
    const auto h = metrics_test::Find(r, "corvane_split_duration_seconds");
    QVERIFY(h);
    QCOMPARE(h->histogram.sample_count, std::uint64_t(1));
    QCOMPARE(h->histogram.sample_sum, 192.0);
    // Buckets are cumulative: each counts the samples up to its bound. With the one sample of 192,
    // a bound of 120 would hold 0, one of 300 would hold 1, and so would the infinite last one.
    for (const auto& b : h->histogram.bucket)
        QCOMPARE(b.cumulative_count, std::uint64_t(b.upper_bound >= 192 ? 1 : 0));
}

// Columns: the name as SplitFound gets it, the name as SplitOver gets it, and the label expected.
// They are byte arrays because a name need not be valid UTF-8; a byte that isn't shows as U+DC00
// plus its value, so 0xff becomes <U+DCFF>.
void tst_metrics::namesAndLabels_data() {
    QTest::addColumn<QByteArray>("found");
    QTest::addColumn<QByteArray>("over");
    QTest::addColumn<QByteArray>("label");
    // The label keeps the spelling SplitFound was given, yet the split must end under another
    // letter case.
    QTest::newRow("letter case of the listing")
        << QByteArray("Leaf1.Test.NET") << QByteArray("leaf1.test.net")
        << QByteArray("Leaf1.Test.NET");
    // A label must be UTF-8; a look-alike must not pass for the real name.
    QTest::newRow("not UTF-8") << QByteArray("le\xff.net") << QByteArray("le\xff.net")
                               << QByteArray("le<U+DCFF>.net");
    // The bytes d0 b5 are U+0435, a Cyrillic letter that looks like a Latin e. The literal is
    // broken in two because the a and f that follow are hex digits and would be read as part of
    // the \xb5 escape.
    QTest::newRow("look-alike") << QByteArray("l\xd0\xb5"
                                              "af1.net")
                                << QByteArray("l\xd0\xb5"
                                              "af1.net")
                                << QByteArray("l<U+0435>af1.net");
    // The collected label stays raw; quotes and backslashes are escaped only when the text is
    // serialized.
    QTest::newRow("quote and backslash")
        << QByteArray("a\"b\\c") << QByteArray("a\"b\\c") << QByteArray("a\"b\\c");
    // The label is cut to 255 bytes, but the split is still ended by the full name of 400.
    QTest::newRow("longer than a label")
        << QByteArray(400, 'x') << QByteArray(400, 'x') << QByteArray(255, 'x');
}

void tst_metrics::namesAndLabels() {
    QFETCH(QByteArray, found);
    QFETCH(QByteArray, over);
    QFETCH(QByteArray, label);
    TWatchMetrics m("n", "a:1");
    // The root where the tree is known, in the same form.
    m.SplitFound(found.toStdString(), kT0, found.toStdString());
    // Both labels must match on the same series; if either differs, Find returns nothing, Value
    // gives NaN and the comparison fails.
    QCOMPARE(Value(*m.Collectable(), "corvane_split_started_timestamp_seconds",
                   {{"server", label.toStdString()}, {"root", label.toStdString()}}),
             At(kT0));
    m.SplitOver(over.toStdString(), 5s);
    QCOMPARE(SeriesCount(*m.Collectable(), "corvane_split_started_timestamp_seconds"),
             std::size_t(0));
    QCOMPARE(Value(*m.Collectable(), "corvane_splits_open"), 0.0);
}

void tst_metrics::countOnlyFall() {
    TWatchMetrics m("n", "a:1");
    const auto& r = *m.Collectable();
    m.Counted(5, kT0);
    QCOMPARE(Value(r, "corvane_servers_counted"), 5.0);
    QCOMPARE(Value(r, "corvane_last_answer_timestamp_seconds"), At(kT0));
    m.LinksHidden(true);
    m.Counted(3, kT0 + 30s);
    m.CountLost(2);
    QCOMPARE(Value(r, "corvane_servers_counted"), 3.0);
    QCOMPARE(Value(r, "corvane_servers_lost_unlisted"), 2.0);
    QCOMPARE(Value(r, "corvane_links_hidden"), 1.0);
    // No name, so no split series and no split counted.
    QCOMPARE(Value(r, "corvane_splits_open"), 0.0);
    QCOMPARE(Value(r, "corvane_splits_found_total"), 0.0);
    m.CountBack(1);
    QCOMPARE(Value(r, "corvane_servers_lost_unlisted"), 1.0);
    // More come back than are missing: 1 is left and 5 return, so the gauge stops at 0 and doesn't
    // go to -4.
    m.CountBack(5);
    QCOMPARE(Value(r, "corvane_servers_lost_unlisted"), 0.0);

    // A listing that lags: the count says it first, the splits that follow name them.
    m.CountLost(2, true);
    QCOMPARE(Value(r, "corvane_servers_lost_unlisted"), 2.0);
    // After CountLost with true, a named split takes one off the unnamed loss: 2 becomes 1. One
    // open split and one unlisted loss still add up to the two servers lost, none counted twice.
    m.SplitFound("leaf1.net", kT0 + 40s);
    QCOMPARE(Value(r, "corvane_servers_lost_unlisted"), 1.0);
    QCOMPARE(Value(r, "corvane_splits_open"), 1.0);
    // A new connection names nothing the old count said.
    m.Reconnected();
    QCOMPARE(Value(r, "corvane_servers_lost_unlisted"), 0.0);
}

void tst_metrics::connectionAndRequests() {
    TWatchMetrics m("n", "a:1");
    const auto& r = *m.Collectable();
    // The gauge is there with 0 before any call; a missing series would read as NaN and fail.
    QCOMPARE(Value(r, "corvane_connected"), 0.0);
    m.Connected(true);
    QCOMPARE(Value(r, "corvane_connected"), 1.0);
    m.Connected(false);
    QCOMPARE(Value(r, "corvane_connected"), 0.0);
    // Only this call raises the reconnect counter. Connected is called three times here, and the
    // total is still 1.
    m.Reconnected();
    m.Connected(true);
    QCOMPARE(Value(r, "corvane_reconnects_total"), 1.0);
    QCOMPARE(Value(r, "corvane_connected"), 1.0);

    for (int i = 0; i < 3; ++i)
        m.LinksAsked();
    m.LinksRefused();
    // A listing also counts as an answer to LINKS, which is why links_answered_total is 1 below
    // with no call of its own.
    m.Listed(2, kT0);
    m.LusersAsked();
    m.LusersGivenUp();
    m.IdentAnswered();
    m.IdentAnswered();
    m.IdentRefused();
    m.LinksLagging(true);
    QCOMPARE(Value(r, "corvane_links_asked_total"), 3.0);
    QCOMPARE(Value(r, "corvane_links_refused_total"), 1.0);
    QCOMPARE(Value(r, "corvane_links_answered_total"), 1.0);
    QCOMPARE(Value(r, "corvane_lusers_asked_total"), 1.0);
    QCOMPARE(Value(r, "corvane_lusers_given_up_total"), 1.0);
    QCOMPARE(Value(r, "corvane_ident_answered_total"), 2.0);
    QCOMPARE(Value(r, "corvane_ident_refused_total"), 1.0);
    QCOMPARE(Value(r, "corvane_links_lagging"), 1.0);
}

void tst_metrics::seriesCap() {
    TWatchMetrics m("n", "a:1");
    const auto& r = *m.Collectable();
    const std::size_t cap = TWatchMetrics::kMaxSplitSeries;
    // Starts one second apart give each split its own timestamp and a clear order of age. The
    // first cap names, from s0, get a series; the last five, from s<cap> to s<cap+4>, don't.
    for (std::size_t i = 0; i < cap + 5; ++i)
        m.SplitFound("s" + std::to_string(i) + ".net", kT0 + std::chrono::seconds(i));
    QCOMPARE(SeriesCount(r, "corvane_split_started_timestamp_seconds"), cap);
    QCOMPARE(Value(r, "corvane_splits_open"), double(cap + 5));
    QCOMPARE(Value(r, "corvane_splits_open_without_series"), 5.0);
    QVERIFY(std::isnan(Value(r, "corvane_split_started_timestamp_seconds",
                             {{"server", "s" + std::to_string(cap) + ".net"}})));

    // One with a series over: the oldest without one takes its place.
    m.SplitOver("s0.net", 10s);
    QCOMPARE(SeriesCount(r, "corvane_split_started_timestamp_seconds"), cap);
    QCOMPARE(Value(r, "corvane_splits_open_without_series"), 4.0);
    // The series that moves up carries the time its split began, kT0 + cap seconds, not the time
    // it got its place.
    QCOMPARE(Value(r, "corvane_split_started_timestamp_seconds",
                   {{"server", "s" + std::to_string(cap) + ".net"}}),
             At(kT0 + std::chrono::seconds(cap)));
    // One without a series over: only the sum changes.
    m.SplitOver("s" + std::to_string(cap + 4) + ".net", 10s);
    QCOMPARE(SeriesCount(r, "corvane_split_started_timestamp_seconds"), cap);
    QCOMPARE(Value(r, "corvane_splits_open_without_series"), 3.0);
    // cap + 5 were found and two are over, which leaves cap + 3: cap with a series and 3 without.
    QCOMPARE(Value(r, "corvane_splits_open"), double(cap + 3));
}

void tst_metrics::stopClearsOpenSplits() {
    TWatchMetrics m("n", "a:1");
    m.Connected(true);
    m.SplitFound("leaf.net", kT0);
    m.CountLost(1);
    m.Stopped();
    // Stopped alone brings the gauge to 0; Connected(false) is not called first.
    QCOMPARE(Value(*m.Collectable(), "corvane_connected"), 0.0);
    QCOMPARE(Value(*m.Collectable(), "corvane_splits_open"), 0.0);
    QCOMPARE(Value(*m.Collectable(), "corvane_servers_lost_unlisted"), 0.0);
    QCOMPARE(SeriesCount(*m.Collectable(), "corvane_split_started_timestamp_seconds"),
             std::size_t(0));
    // Found again after a new start: a series again.
    m.SplitFound("leaf.net", kT0 + 60s);
    // No labels are given, so Value takes the first series there is. It must be the new one, with
    // the new start and not kT0.
    QCOMPARE(Value(*m.Collectable(), "corvane_split_started_timestamp_seconds"), At(kT0 + 60s));
}

void tst_metrics::networkNameLearntLater() {
    // Until the network's name is known, its address stands in for it in the network label.
    TWatchMetrics m("irc.example.net:6697", "irc.example.net:6697");
    m.SplitFound("leaf.net", kT0);
    m.SetNetwork("ExampleNet");
    // The series there were and those that come after carry the name alike, and no other.
    m.SplitFound("leaf2.net", kT0 + 1s);
    for (const std::string server : {"leaf.net", "leaf2.net"}) {
        const auto split = metrics_test::Find(
            *m.Collectable(), "corvane_split_started_timestamp_seconds", {{"server", server}});
        QVERIFY(split);
        // Find accepts a series that has further labels, so an old network label left beside the
        // new one would go unnoticed without this count.
        QCOMPARE(std::count_if(split->label.begin(), split->label.end(),
                               [](const auto& l) { return l.name == "network"; }),
                 1);
        QCOMPARE(Value(*m.Collectable(), "corvane_split_started_timestamp_seconds",
                       {{"server", server},
                        {"network", "ExampleNet"},
                        {"address", "irc.example.net:6697"}}),
                 split->gauge.value);
    }
}

void tst_metrics::expositionPassesPromtool() {
    // QSKIP ends the test here; without the check CheckMetrics would try to start a program with
    // an empty name.
    if (metrics_test::Promtool().isEmpty())
        QSKIP("promtool is not installed (Debian package prometheus)");
    auto m = std::make_unique<TWatchMetrics>("example \"net\"", "irc.example.net:6667");
    m->Started(kT0);
    m->Connected(true);
    m->Listed(4, kT0);
    m->Counted(4, kT0);
    m->SplitFound("leaf1.test.net", kT0);
    // A byte that isn't UTF-8, a backslash, a quote and a newline in one label: what the text
    // format must escape or can't hold. This split stays open, so its series is in the text.
    m->SplitFound("le\xff\\\"\n.net", kT0);
    // Puts a sample into the duration histogram, so promtool sees buckets that are not all zero.
    m->SplitOver("leaf1.test.net", 30s);
    m->CountLost(1);
    m->LinksAsked();
    m->IdentAnswered();
    const std::string text = Exposition({m->Collectable(), std::make_shared<TProcessMetrics>()});
    // Make sure both sources are in the text first, as promtool finding nothing to say about a
    // text proves little if the metrics are missing from it.
    QVERIFY(text.find("process_cpu_seconds_total") != std::string::npos);
    QVERIFY(text.find("corvane_split_duration_seconds_bucket") != std::string::npos);

    const QByteArray said = metrics_test::CheckMetrics(text);
    QVERIFY2(said.isEmpty(), said.constData());
}

// An empty error means the text must parse to host and port. Otherwise parsing must throw with
// that text somewhere in the message, and host and port are not looked at.
void tst_metrics::listenAddress_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("error");
    QTest::newRow("port alone") << "9100"
                                << "127.0.0.1" << 9100 << "";
    // Port 0 is accepted: the system picks a free port when the endpoint binds.
    QTest::newRow("any free port") << "0"
                                   << "127.0.0.1" << 0 << "";
    QTest::newRow("all IPv4") << "0.0.0.0:9101"
                              << "0.0.0.0" << 9101 << "";
    QTest::newRow("IPv6") << "[::1]:9102"
                          << "::1" << 9102 << "";
    // Without brackets the last colon could belong to the address or come before the port, so the
    // text is refused and not guessed at.
    QTest::newRow("IPv6 unbracketed") << "::1:9102"
                                      << "" << 0 << "an IPv6 address goes in brackets";
    QTest::newRow("host name") << "localhost:9100"
                               << "" << 0 << "'localhost' is no IP address";
    QTest::newRow("no port") << "127.0.0.1:"
                             << "" << 0 << "the port must be a number";
    // One more than 65535, the highest port 16 bits can hold.
    QTest::newRow("port too big") << "65536"
                                  << "" << 0 << "the port must be a number";
    QTest::newRow("negative") << "-1"
                              << "" << 0 << "the port must be a number";
    QTest::newRow("bracket unclosed") << "[::1:9100"
                                      << "" << 0 << "is no [ADDRESS]:PORT";
    QTest::newRow("bracket no port") << "[::1]"
                                     << "" << 0 << "is no [ADDRESS]:PORT";
    QTest::newRow("IPv4 in brackets") << "[127.0.0.1]:80"
                                      << "" << 0 << "is no IPv6 address";
}

void tst_metrics::listenAddress() {
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, error);
    try {
        const TListenAddress at = ParseListenAddress(text.toStdString());
        QVERIFY2(error.isEmpty(), "no error raised");
        QCOMPARE(QString::fromStdString(at.Host), host);
        QCOMPARE(int(at.Port), port);
        // What ListenText writes must parse back to the same address. For the IPv6 row it
        // therefore has to put the brackets back.
        QCOMPARE(ParseListenAddress(ListenText(at)), at);
    } catch (const EMetricsError& e) {
        // The check for an empty error is needed because finding an empty string always succeeds,
        // and a row that should parse would then pass on an exception.
        QVERIFY2(!error.isEmpty() && e.Message().find(error.toStdString()) != std::string::npos,
                 e.what());
    }
}

void tst_metrics::endpointServesAndRefusesPortInUse() {
    auto m = std::make_shared<TWatchMetrics>("n", "a:1");
    m->SplitFound("leaf.net", kT0);
    // Port 0 keeps the test clear of ports already taken; the port really bound is read back from
    // Address.
    TMetricsEndpoint endpoint(ParseListenAddress("0"));
    endpoint.Add(m->Collectable());
    const std::uint16_t port = endpoint.Address().Port;
    QVERIFY(port != 0);
    QCOMPARE(endpoint.Address().Host, std::string("127.0.0.1"));
    const std::string answer = HttpGet(port, "/metrics");
    QVERIFY2(answer.starts_with("HTTP/1.1 200"), answer.c_str());
    // The whole label set is matched as text, so this also fixes the order of the labels: network,
    // address, then server.
    QVERIFY(answer.find("corvane_split_started_timestamp_seconds{network=\"n\",address=\"a:1\","
                        "server=\"leaf.net\"}") != std::string::npos);
    QVERIFY(HttpGet(port, "/").find(" 404 ") != std::string::npos);

    try {
        // The first endpoint is still alive and holds the port, so the constructor itself must
        // throw.
        TMetricsEndpoint second(ParseListenAddress(std::to_string(port)));
        QFAIL("a second endpoint on the same port listens");
    } catch (const EMetricsError& e) {
        QVERIFY2(
            e.Message().starts_with("127.0.0.1:" + std::to_string(port) + " cannot be listened on"),
            e.what());
        QVERIFY2(e.Message().find("in use") != std::string::npos, e.what());
    }
    // The first one still serves.
    QVERIFY(HttpGet(port, "/metrics").starts_with("HTTP/1.1 200"));
}

// Runs with a QCoreApplication, so no display is needed. The moc include below is required because
// the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(tst_metrics)
#include "tst_metrics.moc"
