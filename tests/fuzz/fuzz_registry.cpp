// The settings store's file text: any text either parses or names a line; what parses is
// written out and read back to the same keys and values, types and bytes exactly.

#include "fuzz_check.h"
#include "platform/registry_format.h"

#include <cstddef>
#include <cstdint>

using namespace corvane;

namespace {

bool SameStore(const TStore& a, const TStore& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].Name != b[k].Name || a[k].Values.size() != b[k].Values.size())
            return false;
        for (std::size_t v = 0; v < a[k].Values.size(); ++v) {
            const TStoredValue& x = a[k].Values[v];
            const TStoredValue& y = b[k].Values[v];
            if (x.Name != y.Name || x.Value.Type != y.Value.Type || x.Value.Data != y.Value.Data)
                return false;
        }
    }
    return true;
}

std::size_t LineCount(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        n += c == '\n';
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TStore first;
    const int bad = ParseStore(text, first);
    if (bad != 0) {
        // The line named is one of the file's, or the unfinished one after the last LF.
        FUZZ_CHECK(bad >= 1 && std::size_t(bad) <= LineCount(text) + 1);
        return 0;
    }
    const std::string written = FormatStore(first);
    TStore second;
    FUZZ_CHECK(ParseStore(written, second) == 0);
    FUZZ_CHECK(SameStore(first, second));
    // The writer's form is a fixed point.
    FUZZ_CHECK(FormatStore(second) == written);
    return 0;
}
