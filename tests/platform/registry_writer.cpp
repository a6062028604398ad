// Writes to the current user's store from a process of its own, for tst_registry.
//   registry_writer loop NAME      alternates two long texts in NAME until killed, and prints
//                                  "." after each completed write
//   registry_writer count NAME N   writes the numbers 1 to N into NAME, then ends
#include "platform/registry.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace corvane;

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const std::string mode = argv[1];
    const std::string name = argv[2];
    try {
        TRegistry reg;
        if (!reg.OpenKey("\\Software\\Corvane\\", true))
            return 3;
        if (mode == "loop") {
            const std::string texts[2] = {std::string(4000, 'a'), std::string(4000, 'b')};
            for (unsigned i = 0;; ++i) {
                reg.WriteString(name, texts[i % 2]);
                if (::write(STDOUT_FILENO, ".", 1) != 1)
                    return 4;
            }
        }
        if (mode == "count" && argc == 4) {
            const int n = std::atoi(argv[3]);
            for (int i = 1; i <= n; ++i)
                reg.WriteInteger(name, i);
            return 0;
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "registry_writer: %s\n", e.Message().c_str());
        return 1;
    }
    return 2;
}
