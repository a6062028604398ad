#include "messages.h"

#include <memory>
#include <unordered_map>

namespace corvane {

namespace {
struct Windows {
    HWND next = 1;
    std::unordered_map<HWND, std::shared_ptr<TWndMethod>> procs;
};
Windows& Table() {
    static Windows table;
    return table;
}
} // namespace

HWND AllocateHWnd(TWndMethod proc) {
    Windows& t = Table();
    const HWND wnd = t.next++;
    t.procs.emplace(wnd, std::make_shared<TWndMethod>(std::move(proc)));
    return wnd;
}

void DeallocateHWnd(HWND wnd) {
    Table().procs.erase(wnd);
}

bool IsWindow(HWND wnd) {
    return Table().procs.count(wnd) != 0;
}

bool SendMessage(HWND wnd, TMessage& m) {
    auto& procs = Table().procs;
    const auto it = procs.find(wnd);
    if (it == procs.end())
        return false;
    // Hold the procedure: the window may be released while its procedure runs.
    const std::shared_ptr<TWndMethod> proc = it->second;
    (*proc)(m);
    return true;
}

std::intptr_t DefWindowProc(HWND, std::uint32_t, std::uintptr_t, std::intptr_t) {
    return 0;
}

} // namespace corvane
