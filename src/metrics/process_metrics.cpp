/*
 * Builds the process's metric families afresh at each scrape, with no state kept between scrapes.
 * Collect wraps Read, which splits /proc/self/stat into fields, scales ticks and pages to seconds
 * and bytes, and has One wrap each value. Unreadable or short input gives an empty list.
 */
#include "process_metrics.h"

#include <prometheus/metric_family.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace corvane {

namespace {

// A counter's value and a gauge's live in different members, so Type decides which is filled; only
// those two types fit here.
prometheus::MetricFamily One(const char* Name, const char* Help, prometheus::MetricType Type,
                             double Value) {
    prometheus::MetricFamily f;
    f.name = Name;
    f.help = Help;
    f.type = Type;
    prometheus::ClientMetric m;
    if (Type == prometheus::MetricType::Counter)
        m.counter.value = Value;
    else
        m.gauge.value = Value;
    f.metric.push_back(m);
    return f;
}

double BootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    double value = 0;
    while (in >> key) {
        if (key == "btime") {
            in >> value;
            return value;
        }
        // Dropping the rest of the line makes the next key a line's first word, provided the line
        // ends within 1 << 20 characters.
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

int OpenFds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 0;
    int n = 0;
    while (const dirent* e = ::readdir(dir)) {
        // Skips "." and "..". With descriptors 0, 1 and 2 open, the listing also shows the one
        // opendir made: n is 4 and the result 3.
        if (e->d_name[0] != '.')
            ++n;
    }
    ::closedir(dir);
    // The folder read is one of them.
    return n - 1;
}

} // namespace

std::vector<prometheus::MetricFamily> TProcessMetrics::Collect() const {
    // Called on the endpoint's thread, where an exception would end the program.
    try {
        return Read();
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<prometheus::MetricFamily> TProcessMetrics::Read() {
    using prometheus::MetricType;
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces: the fields count from its end.
    const std::size_t close = stat.rfind(')');
    // A file that could not be read leaves stat empty and ends here.
    if (close == std::string::npos)
        return {};
    // Skips the parenthesis and the space after it: "42 (a b) S 1" leaves "S 1".
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; fields >> s;)
        f.push_back(s);
    // f[0] is field 3 (state): field n is f[n - 3].
    if (f.size() < 22)
        return {};
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    // User and system time in clock ticks: 250 and 50 at 100 ticks a second make 3 seconds.
    const double cpu = (std::stod(f[14 - 3]) + std::stod(f[15 - 3])) / tick;
    const double threads = std::stod(f[20 - 3]);
    // Field 22 counts ticks from boot, so the boot time is added to make it Unix time.
    const double start = BootTime() + std::stod(f[22 - 3]) / tick;
    const double virt = std::stod(f[23 - 3]);
    // Field 24 is in pages, while field 23 is in bytes already: 2560 pages of 4096 bytes make
    // 10485760.
    const double rss = std::stod(f[24 - 3]) * page;
    // Zeroed, so that a failed getrlimit shows 0 and not a stray value.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    return {
        One("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
            MetricType::Counter, cpu),
        One("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
            rss),
        One("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
            virt),
        One("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            MetricType::Gauge, start),
        One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, OpenFds()),
        One("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
            static_cast<double>(files.rlim_cur)),
        One("process_threads", "Number of OS threads in the process.", MetricType::Gauge, threads),
    };
}

} // namespace corvane
