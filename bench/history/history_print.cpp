// `corvane --history` over 1,000,000 splits, as JSON, CSV and text, beside `sqlite3 -json` of
// the same rows in the same order with the same local times, in the same run: the time to the
// last byte and the peak RSS of each, the median of three runs (min and max beside it).
//
// history_print CORVANE SQLITE3      (the program, and the sqlite3 shell)

#include "fill.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSplits = 1000000;
constexpr int kRounds = 3;

struct Run {
    double ms = 0;
    long peakKb = 0;
    long bytes = 0;
};

// Runs argv with standard output to the file Out; false when it did not end with 0.
bool Measure(const std::vector<std::string>& Args, const std::string& Out, Run& R) {
    std::vector<char*> argv;
    for (const std::string& a : Args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid)
        return false;
    R.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    R.peakKb = usage.ru_maxrss;
    if (FILE* f = std::fopen(Out.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        R.bytes = std::ftell(f);
        std::fclose(f);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Summary {
    double minMs = 0, medianMs = 0, maxMs = 0;
    long peakKb = 0, bytes = 0;
};

bool Rounds(const char* Name, const std::vector<std::string>& Args, const std::string& Out,
            Summary& S) {
    std::vector<Run> runs(kRounds);
    for (Run& r : runs) {
        if (!Measure(Args, Out, r)) {
            std::fprintf(stderr, "history_print: %s failed\n", Name);
            return false;
        }
    }
    std::vector<double> ms;
    for (const Run& r : runs) {
        ms.push_back(r.ms);
        S.peakKb = std::max(S.peakKb, r.peakKb);
    }
    std::sort(ms.begin(), ms.end());
    S.minMs = ms.front();
    S.medianMs = ms[ms.size() / 2];
    S.maxMs = ms.back();
    S.bytes = runs.back().bytes;
    std::printf("  %-34s %7.0f ms (%.0f-%.0f)  peak %7.1f MB  output %6.1f MB\n", Name, S.medianMs,
                S.minMs, S.maxMs, double(S.peakKb) / 1024, double(S.bytes) / 1e6);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: history_print CORVANE SQLITE3\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("corvane/history.sqlite3"));
    ::setenv("XDG_DATA_HOME", QFile::encodeName(dir.path()).constData(), 1);
    if (!FillBenchHistory(path, kSplits)) {
        std::fprintf(stderr, "history_print: the history could not be written\n");
        return 1;
    }
    const std::string out = QFile::encodeName(dir.filePath(QStringLiteral("out"))).toStdString();
    const std::string file = QFile::encodeName(path).toStdString();
    std::printf("corvane --history over %d splits, median of %d (min-max)\n", kSplits, kRounds);
    // The same rows, order and local times (to the second, with the zone's offset left out).
    const std::string query =
        "SELECT network, server, datetime(found_at, 'unixepoch', 'localtime') AS found, "
        "datetime(over_at, 'unixepoch', 'localtime') AS over, over_at - found_at AS duration, "
        "address, count, datetime(last_seen_at, 'unixepoch', 'localtime') AS last_seen, "
        "datetime(last_missing_at, 'unixepoch', 'localtime') AS last_missing, "
        "coalesce(last_missing_at, over_at) - found_at AS duration_min_s, over_at - "
        "coalesce(last_seen_at, found_at) AS duration_max_s, end_unknown, root, users, end_blind "
        "FROM splits ORDER BY found_at DESC, id DESC";
    Summary reference, json, csv, text;
    if (!Rounds("reference: sqlite3 -json", {argv[2], "-readonly", "-json", file, query}, out,
                reference) ||
        !Rounds("corvane --history --json", {argv[1], "--history", "--json"}, out, json) ||
        !Rounds("corvane --history --csv", {argv[1], "--history", "--csv"}, out, csv) ||
        !Rounds("corvane --history (text)", {argv[1], "--history"}, out, text))
        return 1;
    std::printf("json time / sqlite3 -json: %.2f\n", json.medianMs / reference.medianMs);
    std::printf("csv time / sqlite3 -json: %.2f\n", csv.medianMs / reference.medianMs);
    std::printf("text time / sqlite3 -json: %.2f\n", text.medianMs / reference.medianMs);
    std::printf("peak MB: json %.1f, csv %.1f, text %.1f, sqlite3 -json %.1f\n",
                double(json.peakKb) / 1024, double(csv.peakKb) / 1024, double(text.peakKb) / 1024,
                double(reference.peakKb) / 1024);
    return 0;
}
