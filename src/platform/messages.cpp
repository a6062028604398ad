#include "messages.h"

#include <memory>
#include <unordered_map>

namespace corvane {

namespace {
struct Window {
    TWndMethod proc;
    int inCall = 0; // procedures of this window running now (nested loops)
    bool released = false;
};
struct Windows {
    HWND next = 1;
    std::unordered_map<HWND, std::unique_ptr<Window>> table;
};
Windows& Table() {
    static Windows windows;
    return windows;
}

// Readers that take a byte per notification send one message per byte: skip the hash for
// the window that got the last one.
HWND gLastWnd = 0;
Window* gLastWindow = nullptr;

Window* Lookup(HWND wnd) {
    if (wnd == gLastWnd && gLastWindow)
        return gLastWindow;
    auto& table = Table().table;
    const auto it = table.find(wnd);
    if (it == table.end())
        return nullptr;
    gLastWnd = wnd;
    gLastWindow = it->second.get();
    return gLastWindow;
}

void Erase(HWND wnd) {
    if (wnd == gLastWnd) {
        gLastWnd = 0;
        gLastWindow = nullptr;
    }
    Table().table.erase(wnd);
}
} // namespace

HWND AllocateHWnd(TWndMethod proc) {
    Windows& t = Table();
    const HWND wnd = t.next++;
    t.table.emplace(wnd, std::make_unique<Window>(Window{std::move(proc)}));
    return wnd;
}

void DeallocateHWnd(HWND wnd) {
    Window* w = Lookup(wnd);
    if (!w)
        return;
    // A procedure that releases its own window is still running: free it when it returns.
    if (w->inCall > 0)
        w->released = true;
    else
        Erase(wnd);
}

bool SendMessage(HWND wnd, TMessage& m) {
    Window* w = Lookup(wnd);
    if (!w || w->released)
        return false;
    struct Call {
        HWND wnd;
        Window* w;
        ~Call() {
            if (--w->inCall == 0 && w->released)
                Erase(wnd);
        }
    } call{wnd, w};
    ++call.w->inCall;
    call.w->proc(m);
    return true;
}

std::intptr_t DefWindowProc(HWND, std::uint32_t, std::uintptr_t, std::intptr_t) {
    return 0;
}

} // namespace corvane
