// Writes to the current user's store from a process of its own, for tst_registry.
//   registry_writer loop NAME      alternates two long texts in NAME until killed, and prints
//                                  "." after each completed write
//   registry_writer count NAME N   writes the numbers 1 to N into NAME, then ends
//   registry_writer save TAG       saves the settings as the dialog's OK does, alternating the
//                                  sets TAG0 and TAG1 (SetOf in tst_registry) until killed, and
//                                  prints "." after each save
//   registry_writer defaults -     deletes the five settings in one update and loads them, which
//                                  writes their defaults, until killed; "." after each load
#include "platform/registry.h"
#include "settings/settings_store.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace corvane;

namespace {

bool Dot() {
    return ::write(STDOUT_FILENO, ".", 1) == 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const std::string mode = argv[1];
    const std::string name = argv[2];
    try {
        TRegistry reg;
        if (!reg.OpenKey(SettingsKey, true))
            return 3;
        if (mode == "loop") {
            const std::string texts[2] = {std::string(4000, 'a'), std::string(4000, 'b')};
            for (unsigned i = 0;; ++i) {
                reg.WriteString(name, texts[i % 2]);
                if (!Dot())
                    return 4;
            }
        }
        if (mode == "count" && argc == 4) {
            const int n = std::atoi(argv[3]);
            for (int i = 1; i <= n; ++i)
                reg.WriteInteger(name, i);
            return 0;
        }
        if (mode == "save" && name.size() == 1) {
            for (unsigned i = 0;; ++i) {
                const std::string id = name + std::to_string(i % 2);
                Server = "s-" + id;
                RealName = "r-" + id;
                UserName = "u-" + id;
                NickName = "n-" + id;
                Port = std::uint16_t(7000 + 2 * (id[0] - 'A') + (id[1] - '0'));
                SaveSettings();
                if (!Dot())
                    return 4;
            }
        }
        if (mode == "defaults") {
            for (;;) {
                reg.BeginUpdate();
                for (const char* value : {"Server", "RealName", "UserName", "NickName", "Port"})
                    reg.DeleteValue(value);
                reg.EndUpdate();
                LoadSettings();
                if (!Dot())
                    return 4;
            }
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "registry_writer: %s\n", e.Message().c_str());
        return 1;
    }
    return 2;
}
