// Settings store: the time to load a store of 20,000 values and of 2,000 in the same run, whose
// ratio is near 10 when the load grows linearly, and the save of the five settings, as the
// dialog's OK makes it, into the store of 20,000. Half the values sit in the settings' key,
// half in keys of one value each, so that neither the values' nor the keys' names may be
// searched once per line.

#include "platform/registry.h"
#include "platform/registry_format.h"
#include "settings/settings_store.h"

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 7;

// A store of n values beside the five settings, of the kinds another tool leaves.
std::string StoreText(int n) {
    TStore store(1);
    store[0].Name = "HKEY_CURRENT_USER\\Software\\Corvane";
    for (const char* name : {"Server", "RealName", "UserName", "NickName"})
        store[0].Values.push_back({name, {REG_SZ, "Pelmor"}});
    store[0].Values.push_back({"Port", {REG_DWORD, std::string("\x0c\x1a\0\0", 4)}});
    for (int i = 0; i < n; ++i) {
        const std::string id = std::to_string(i);
        const TRegValue value = i % 3 == 0   ? TRegValue{REG_SZ, "C:\\Program Files\\Tool " + id}
                                : i % 3 == 1 ? TRegValue{REG_DWORD, std::string(4, char(i))}
                                             : TRegValue{REG_BINARY, std::string(16, char(i))};
        if (i % 2 == 0) {
            store[0].Values.push_back({"Value" + id, value});
        } else {
            store.push_back({"HKEY_CURRENT_USER\\Software\\Tool" + id, {{"Value", value}}});
        }
    }
    return FormatStore(store);
}

void PutStore(const std::string& file, const std::string& text) {
    QFile f(QString::fromStdString(file));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        f.write(text.data(), qint64(text.size())) != qint64(text.size())) {
        std::fprintf(stderr, "bench_store_load: cannot write %s\n", file.c_str());
        std::exit(1);
    }
}

// The median of kRuns runs of run, in milliseconds; before each, prepare (untimed).
double Median(const std::function<void()>& prepare, const std::function<void()>& run) {
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        prepare();
        const Clock::time_point start = Clock::now();
        run();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[kRuns / 2];
}

// One load of the whole store: a read of its last value, the key open.
double LoadTime(const std::string& file, int n) {
    const std::string text = StoreText(n);
    PutStore(file, text);
    TRegistry reg;
    if (!reg.OpenKey(SettingsKey, false)) {
        std::fprintf(stderr, "bench_store_load: the key is missing\n");
        std::exit(1);
    }
    const std::string last = "Value" + std::to_string(n - 2);
    return Median([] {},
                  [&] {
                      if (!reg.ReadRaw(last)) {
                          std::fprintf(stderr, "bench_store_load: %s is missing\n", last.c_str());
                          std::exit(1);
                      }
                  });
}

} // namespace

int main() {
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
    const std::string file = TRegistry::DefaultStoreFile();
    try {
        // Makes the folder, private, as the program would.
        TRegistry().OpenKey(SettingsKey, true);
        const double small = LoadTime(file, 2000);
        const double large = LoadTime(file, 20000);
        const std::string text = StoreText(20000);
        const double save = Median([&] { PutStore(file, text); }, [] { SaveSettings(); });
        std::printf("settings store: median of %d runs\n", kRuns);
        std::printf("  load, 20000 values: %10.2f ms (target: at most 1000)\n", large);
        std::printf("  load, 2000 values (reference): %10.2f ms\n", small);
        std::printf("  ratio 20000 / 2000: %.2f (linear: near 10)\n", large / small);
        std::printf("  save of the five settings, 20000 values, %zu bytes: %10.2f ms\n",
                    text.size(), save);
    } catch (const Exception& e) {
        std::fprintf(stderr, "bench_store_load: %s\n", e.Message().c_str());
        return 1;
    }
    return 0;
}
