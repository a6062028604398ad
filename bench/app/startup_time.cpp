// Start-up to the window mapped: from the fork to the X server's MapNotify of the program's
// first top-level window, beside a minimal Qt Widgets window measured in turn in the same run;
// the median of the rounds (min and max beside it). Each is ended once its window is mapped.
// Needs DISPLAY (an Xvfb of its own, say).
//
// startup_time PROGRAM REFERENCE      (the program is run with no arguments)

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Enough that the median holds still on a machine others are building on: with 9 it moved by
// 0.15 of the ratio from one run to the next.
constexpr int kRounds = 25;

// Milliseconds from the fork to the first top-level window mapped, or -1.
double Measure(xcb_connection_t* X, const char* Program) {
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(Program, Program, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    double ms = -1;
    const int fd = xcb_get_file_descriptor(X);
    while (ms < 0 && Clock::now() - start < std::chrono::seconds(20)) {
        xcb_generic_event_t* e = xcb_poll_for_event(X);
        if (!e) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            timeval tv{0, 100000};
            ::select(fd + 1, &set, nullptr, nullptr, &tv);
            continue;
        }
        if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
            const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(e);
            if (!map->override_redirect)
                ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        std::free(e);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // What the ended window's unmapping sends is not the next one's.
    std::free(xcb_get_input_focus_reply(X, xcb_get_input_focus(X), nullptr));
    while (xcb_generic_event_t* e = xcb_poll_for_event(X))
        std::free(e);
    return ms;
}

struct Figures {
    double min = 0, median = 0, max = 0;
};

Figures Summarise(std::vector<double> Ms) {
    std::sort(Ms.begin(), Ms.end());
    return {Ms.front(), Ms[Ms.size() / 2], Ms.back()};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: startup_time PROGRAM REFERENCE\n");
        return 2;
    }
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "startup_time: cannot open the display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);
    std::vector<double> program, reference;
    // In turn, so that both see the same state of the machine; a first run of each warms the
    // file cache and is not counted.
    Measure(x, argv[1]);
    Measure(x, argv[2]);
    for (int i = 0; i < kRounds; ++i) {
        const double r = Measure(x, argv[2]);
        const double p = Measure(x, argv[1]);
        if (r < 0 || p < 0) {
            std::fprintf(stderr, "startup_time: a window was never mapped\n");
            return 1;
        }
        reference.push_back(r);
        program.push_back(p);
    }
    const Figures p = Summarise(program), r = Summarise(reference);
    std::printf("start-up to the window mapped, median of %d (min-max)\n", kRounds);
    std::printf("  %-40s %7.1f ms (%.1f-%.1f)\n", "the program", p.median, p.min, p.max);
    std::printf("  %-40s %7.1f ms (%.1f-%.1f)\n", "reference: a minimal Qt window", r.median, r.min,
                r.max);
    std::printf("start-up ratio program / reference: %.2f\n", p.median / r.median);
    xcb_disconnect(x);
    return 0;
}
