// The loop during a listing from which 99,999 of 100,000 servers are gone: the longest time a
// 1 ms timer went without firing, in the window (offscreen) and in the headless watch (to a
// file, with and without a hook per split, and to a pipe whose reader takes a line at a time,
// a byte a read as a shell's `read` does), beside the same loop doing nothing for as long.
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
#include <sys/wait.h>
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
    LoopGaps gaps(1);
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

// Standard output to a pipe read by a shell, a line at a time: its `read` takes a byte a read.
class LineReader {
public:
    LineReader() {
        if (::pipe2(FPipe, O_CLOEXEC) != 0)
            FPipe[0] = FPipe[1] = -1;
        FPid = ::fork();
        if (FPid == 0) {
            ::dup2(FPipe[0], 0);
            ::execl("/bin/sh", "sh", "-c",
                    "n=0; while IFS= read -r l; do n=$((n+1)); done; echo $n",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(FPipe[0]);
    }
    ~LineReader() {
        Close();
        int status = 0;
        ::waitpid(FPid, &status, 0);
    }
    int WriteEnd() const { return FPipe[1]; }
    void Close() {
        if (FPipe[1] >= 0)
            ::close(FPipe[1]);
        FPipe[1] = -1;
    }

private:
    int FPipe[2];
    pid_t FPid = -1;
};

Gap Headless(bool hook, const QString& dir, LineReader* reader = nullptr) {
    const int out = reader ? ::dup(reader->WriteEnd())
                           : ::open(QFile::encodeName(dir + QStringLiteral("/out")).constData(),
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
    std::printf("loop gap: a listing of %d names, then one of 1 (99,999 splits); a 1 ms timer\n",
                kNames);

    Gap idle;
    {
        LoopGaps gaps(1);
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
    Gap piped;
    {
        LineReader reader;
        piped = Headless(false, dir.path(), &reader);
        reader.Close();
        Print("headless, to a line-at-a-time reader", piped);
    }
    const auto ratio = [&idle](const Gap& g) {
        return double(g.whole) / double(std::max<qint64>(idle.whole, 1));
    };
    std::printf("longest gap / the loop doing nothing: window %.2f, headless %.2f, headless with "
                "hooks %.2f\n",
                ratio(window), ratio(headless), ratio(hooked));
    std::printf("longest gap, the step included: window %lld ms, headless %lld ms, hooks %lld ms\n",
                static_cast<long long>(window.whole), static_cast<long long>(headless.whole),
                static_cast<long long>(hooked.whole));
    std::printf("headless to a line-at-a-time reader / window, longest gap: %.2f (%lld ms / %lld "
                "ms)\n",
                double(piped.whole) / double(std::max<qint64>(window.whole, 1)),
                static_cast<long long>(piped.whole), static_cast<long long>(window.whole));
    return 0;
}
