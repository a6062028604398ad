// The loop during a listing from which 99,999 of 100,000 servers are gone: the longest time a
// 20 ms timer went without firing, in the window (offscreen) and in the headless watch (to a
// file, with and without a hook per split), beside the same loop doing nothing for as long.
// The step that compares is shown apart: the gap after it is what the output costs.

#include "core/detector.h"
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
    qint64 step = 0;  // the comparison and the first slice of its lines
    qint64 after = 0; // the longest gap once it returned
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
    LoopGaps whole;
    QElapsedTimer clock;
    clock.start();
    gaps.Run(
        [&] {
            QElapsedTimer step;
            step.start();
            LinksReceived(second);
            g.step = step.elapsed();
            gaps.Restart();
        },
        Done);
    g.total = double(clock.elapsed());
    g.after = gaps.Longest();
    g.whole = std::max(g.step, g.after);
    return g;
}

void Print(const char* name, const Gap& g) {
    std::printf("  %-34s longest gap %4lld ms (after the step %4lld ms; step %4lld ms), "
                "all out after %6.0f ms\n",
                name, static_cast<long long>(g.whole), static_cast<long long>(g.after),
                static_cast<long long>(g.step), g.total);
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
        BindOutput(watch, output, hooks.get(), "net");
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
        idle.whole = idle.after = gaps.Longest();
        idle.total = double(clock.elapsed());
    }
    Print("reference: the loop doing nothing", idle);

    std::size_t found = 0;
    const qint64 detection =
        DetectionAlone(ListingNames(0, kNames), ListingNames(kNames - 1, 1), found, 1);
    std::printf("  %-34s %lld ms\n", "the detection alone", static_cast<long long>(detection));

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
    std::printf("after the step, longest gap / the loop doing nothing: window %.2f, headless "
                "%.2f, headless with hooks %.2f\n",
                double(window.after) / double(std::max<qint64>(idle.after, 1)),
                double(headless.after) / double(std::max<qint64>(idle.after, 1)),
                double(hooked.after) / double(std::max<qint64>(idle.after, 1)));
    std::printf("gap after the step: window %lld ms, headless %lld ms, hooks %lld ms\n",
                static_cast<long long>(window.after), static_cast<long long>(headless.after),
                static_cast<long long>(hooked.after));
    return 0;
}
