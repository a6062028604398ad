// The watch's loop while Prometheus scrapes it: the same watch, with 1,000 open splits (the
// largest scrape the series cap allows) and a server flapping every 250 ms, first alone and
// then with a scraper asking for /metrics every 100 ms, in the same run. For each: the
// loop's longest turn (the longest dispatch of one event, so a hold of any length shows,
// whatever the probe's period), the longest gap of a 20 ms timer, and the CPU a minute of
// the loop's thread and of the whole process (the scraper's own thread left out).

#include "core/uWatch.h"
#include "core/watch_hub.h"
#include "metrics/watch_binding.h"
#include "support/http_get.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <sys/resource.h>
#include <thread>

using namespace corvane;

namespace {

constexpr int kPhaseMs = 20000;
constexpr int kOpenSplits = 1000;

double ThreadCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double ProcessCpuMs() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& t) {
        return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3;
    };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

TStringList Names(int Count, bool WithFlapper) {
    TStringList names;
    char buf[64];
    for (int i = 0; i < Count; ++i) {
        std::snprintf(buf, sizeof buf, "server-%04d.a-long-network-name.example.net", i);
        names.push_back(buf);
    }
    if (WithFlapper)
        names.push_back("flapper.example.net");
    return names;
}

// Every event the loop hands out, timed from the outermost dispatch: the longest is the
// longest the loop was held, however short, whatever the period of any timer.
class TimedApp : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;
    bool notify(QObject* Receiver, QEvent* Event) override {
        if (FDepth++ > 0) {
            const bool r = QCoreApplication::notify(Receiver, Event);
            --FDepth;
            return r;
        }
        QElapsedTimer clock;
        clock.start();
        const bool r = QCoreApplication::notify(Receiver, Event);
        --FDepth;
        FLongestNs = std::max(FLongestNs, clock.nsecsElapsed());
        return r;
    }
    void Restart() { FLongestNs = 0; }
    double LongestMs() const { return double(FLongestNs) / 1e6; }

private:
    int FDepth = 0;
    qint64 FLongestNs = 0;
};

struct Phase {
    double busyMs = 0;  // the longest turn of the loop
    qint64 gapMs = 0;   // the longest gap of the 20 ms timer
    double loopCpu = 0; // ms a minute, the loop's thread
    double procCpu = 0; // ms a minute, the process less the scraper
    int scrapes = 0;
    int failed = 0;
};

Phase Run(TWatch& Watch, const std::function<TStringList(bool)>& Listing, TimedApp& Busy,
          bool Scrape, std::uint16_t Port) {
    std::atomic<bool> stop{false};
    std::atomic<int> scrapes{0}, failed{0};
    std::atomic<double> scraperCpu{0};
    std::thread scraper;
    if (Scrape) {
        scraper = std::thread([&] {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; !stop; ++i) {
                const std::string answer = loopback::HttpGet(Port, "/metrics", 2000);
                if (answer.starts_with("HTTP/1.1 200") && answer.size() > 100000)
                    ++scrapes;
                else
                    ++failed;
                std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (i + 1)));
            }
            scraperCpu = ThreadCpuMs();
        });
    }
    // A server flapping: out of one listing, back in the next.
    bool flapperIn = true;
    QTimer flap;
    flap.setInterval(250);
    QObject::connect(&flap, &QTimer::timeout, &flap, [&] {
        flapperIn = !flapperIn;
        TStringList names = Listing(flapperIn);
        Watch.LinksReceived(names);
        Watch.Timer1->stop();
    });
    flap.start();
    const double loop0 = ThreadCpuMs(), proc0 = ProcessCpuMs();
    Busy.Restart();
    // The loop waits for its events as the program's does; a 20 ms timer beside it.
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longestGap = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(20);
    QObject::connect(&tick, &QTimer::timeout, &tick, [&] {
        const qint64 now = clock.elapsed();
        longestGap = std::max(longestGap, now - last);
        last = now;
    });
    tick.start();
    QEventLoop loop;
    QTimer::singleShot(kPhaseMs, &loop, &QEventLoop::quit);
    loop.exec();
    const double minutes = double(clock.elapsed()) / 60000.0;
    Phase p;
    p.busyMs = Busy.LongestMs();
    p.gapMs = longestGap;
    p.loopCpu = (ThreadCpuMs() - loop0) / minutes;
    stop = true;
    if (scraper.joinable())
        scraper.join();
    p.procCpu = (ProcessCpuMs() - proc0 - scraperCpu) / minutes;
    p.scrapes = scrapes;
    p.failed = failed;
    flap.stop();
    return p;
}

void Print(const char* Name, const Phase& P) {
    std::printf("  %-28s longest turn %6.2f ms, longest 20 ms gap %3lld ms, CPU a minute: loop "
                "%7.1f ms, process %7.1f ms",
                Name, P.busyMs, static_cast<long long>(P.gapMs), P.loopCpu, P.procCpu);
    if (P.scrapes + P.failed > 0)
        std::printf(", %d scrapes (%d failed)", P.scrapes, P.failed);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    TimedApp app(argc, argv);
    TWatch watch;
    TWatchHub hub(watch);
    TServedMetrics served(ParseListenAddress("0"), "bench", "127.0.0.1:6667");
    hub.Subscribe(MetricsListener(served.Metrics(), watch));
    TimedApp& busy = app;

    // The open splits: a listing of all, then one without the first 1,000.
    TStringList all = Names(kOpenSplits + 100, true);
    watch.LinksReceived(all);
    TStringList rest(all.begin() + kOpenSplits, all.end());
    watch.LinksReceived(rest);
    // From here on the listings are the rest, with the flapper or without it.
    const auto restNames = [&rest](bool withFlapper) {
        TStringList n(rest.begin(), rest.end() - 1);
        if (withFlapper)
            n.push_back("flapper.example.net");
        return n;
    };
    watch.Timer1->stop();
    // The probe sees a hold far shorter than the timer's period.
    {
        QEventLoop loop;
        QTimer::singleShot(50, &loop, [] {
            QElapsedTimer hold;
            hold.start();
            while (hold.nsecsElapsed() < 2000000) {
            }
        });
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        busy.Restart();
        loop.exec();
        std::printf("probe: a hold of 2 ms at one turn is seen as %.2f ms\n", busy.LongestMs());
    }
    const std::string first = loopback::HttpGet(served.Endpoint().Address().Port, "/metrics");
    std::printf("scrape: a watch with %d open splits, a scrape of %zu bytes, a listing every "
                "250 ms; %d s each\n",
                kOpenSplits, first.size(), kPhaseMs / 1000);
    const Phase alone = Run(watch, restNames, busy, false, served.Endpoint().Address().Port);
    Print("reference: no scraper", alone);
    const Phase scraped = Run(watch, restNames, busy, true, served.Endpoint().Address().Port);
    Print("scraped every 100 ms", scraped);
    std::printf("scraped / alone: longest turn %.2f, loop CPU %.2f, process CPU %.2f\n",
                scraped.busyMs / std::max(alone.busyMs, 0.001),
                scraped.loopCpu / std::max(alone.loopCpu, 0.001),
                scraped.procCpu / std::max(alone.procCpu, 0.001));
    return scraped.failed > 0 || scraped.scrapes == 0 ? 1 : 0;
}
