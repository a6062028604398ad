#pragma once
// Stand-in for the hidden utility windows whose messages go to a method of a component.

#include <cstdint>
#include <functional>

namespace corvane {

struct TMessage {
    std::uint32_t Msg = 0;
    std::uintptr_t WParam = 0;
    std::intptr_t LParam = 0;
    std::intptr_t Result = 0;
};

constexpr std::uint32_t WM_USER = 0x0400;

using TWndMethod = std::function<void(TMessage&)>;

// A hidden window's handle. Handles are never reused, so a message addressed to a window that
// was released meanwhile (by the handler of an earlier message) is dropped, not misdelivered.
using HWND = std::uint64_t;

HWND AllocateHWnd(TWndMethod proc);
void DeallocateHWnd(HWND wnd);
// Calls the window procedure of wnd; false when there is no such window.
bool SendMessage(HWND wnd, TMessage& m);
// The default handling of every message a window does not handle itself.
std::intptr_t DefWindowProc(HWND wnd, std::uint32_t msg, std::uintptr_t wParam,
                            std::intptr_t lParam);

} // namespace corvane
