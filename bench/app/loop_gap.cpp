// The loop during a listing from which 99,999 of 100,000 servers are gone: the longest time a
// 20 ms timer went without firing, in the window (offscreen) and in the headless watch (to a
// file, with and without a hook per split), beside the same loop doing nothing for as long.
// The gap counts from the listing's arrival: its own step is shown apart as well.

#include "core/detector.h"
#include "core/watch_hub.h"
#include "headless/headless.h"
#include "headless/hooks.h"
#include "support/long_listing.h"
#include "support/loop_gaps.h"
#include "window/uMain.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using namespace corvane;

namespace {

constexpr int kNames = kLongListing;

struct Gap {
    qint64 step = 0;  // the listing's own step: what it does at once, and a first slice
    qint64 whole = 0; // the longest gap, the step included
    double total = 0; // ms until the last line was out
};

// The second listing given to LinksReceived, measured; done tells when all is out.
Gap Measure(const std::function<void(TStringList&)>& LinksReceived,
            const std::function<bool()>& Done) {
    TStringList first = ListingNames(0, kNames);
    LinksReceived(first);
    TStringList second = ListingNames(kNames - 1, 1);
    Gap g;
    LoopGaps gaps;
    QElapsedTimer clock;
    clock.start();
    gaps.Run(
        [&] {
            QElapsedTimer step;
            step.start();
            LinksReceived(second);
            g.step = step.elapsed();
        },
        Done);
    g.total = double(clock.elapsed());
    g.whole = gaps.Longest();
    return g;
}

void Print(const char* name, const Gap& g) {
    std::printf("  %-36s longest gap %4lld ms (its own step %4lld ms), all out after %6.0f ms\n",
                name, static_cast<long long>(g.whole), static_cast<long long>(g.step), g.total);
}

Gap Headless(bool hook, const QString& dir) {
    const int out = ::open(QFile::encodeName(dir + QStringLiteral("/out")).constData(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(QFile::encodeName(dir + QStringLiteral("/err")).constData(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Gap g;
    {
        THeadlessOutput output(false, true, out, err);
        std::unique_ptr<THookRunner> hooks;
        if (hook)
            hooks =
                std::make_unique<THookRunner>(QStringList{QStringLiteral("true")},
                                              [&output](const AnsiString& t) { output.Error(t); });
        TWatch watch;
        TWatchHub hub(watch);
        BindOutput(hub, output, hooks.get(), "net");
        std::size_t lines = 0;
        const TLineEvent bound = watch.OnLine;
        watch.OnLine = [&](const TWatchLine& l) {
            bound(l);
            ++lines;
        };
        g = Measure([&](TStringList& l) { watch.LinksReceived(l); },
                    [&] { return lines == kNames - 1 && output.Out().Queued() == 0; });
        watch.Timer1->stop();
    }
    ::close(out);
    ::close(err);
    return g;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()));
    std::printf("loop gap: a listing of %d names, then one of 1 (99,999 splits); a 20 ms timer\n",
                kNames);

    Gap idle;
    {
        LoopGaps gaps;
        QElapsedTimer clock;
        clock.start();
        gaps.Run([] {}, [&] { return clock.elapsed() >= 1000; });
        idle.whole = gaps.Longest();
        idle.total = double(clock.elapsed());
    }
    Print("reference: the loop doing nothing", idle);

    std::size_t found = 0;
    const qint64 detection =
        DetectionAlone(ListingNames(0, kNames), ListingNames(kNames - 1, 1), found, 1);
    std::printf("  %-36s %lld ms\n", "the same detection, all at once",
                static_cast<long long>(detection));

    Gap window;
    {
        auto* main = new TMain();
        main->show();
        std::size_t lines = 0;
        const TLineEvent shown = main->Watch()->OnLine;
        main->Watch()->OnLine = [&](const TWatchLine& l) {
            shown(l);
            ++lines;
        };
        window = Measure([&](TStringList& l) { main->LinksReceived(l); },
                         [&] {
                             return lines == kNames - 1 &&
                                    main->ListBox1->model()->rowCount() == main->ListBox1->Count();
                         });
        main->Timer1->stop();
        delete main;
    }
    Print("window (offscreen)", window);
    const Gap headless = Headless(false, dir.path());
    Print("headless, to a file", headless);
    const Gap hooked = Headless(true, dir.path());
    Print("headless, to a file, a hook a split", hooked);
    const auto ratio = [&idle](const Gap& g) {
        return double(g.whole) / double(std::max<qint64>(idle.whole, 1));
    };
    std::printf("longest gap / the loop doing nothing: window %.2f, headless %.2f, headless with "
                "hooks %.2f\n",
                ratio(window), ratio(headless), ratio(hooked));
    std::printf("longest gap, the step included: window %lld ms, headless %lld ms, hooks %lld ms\n",
                static_cast<long long>(window.whole), static_cast<long long>(headless.whole),
                static_cast<long long>(hooked.whole));
    return 0;
}
