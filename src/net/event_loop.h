#pragma once
// Inside the layer: what the event loop offers the units that are not about one socket.

#include <functional>

namespace corvane::ws {

// From any thread: runs f on the loop's thread (the GUI thread), or never when the layer's
// object there is gone with the application.
void PostToLoop(std::function<void()> f);
// Makes the layer's object on the calling thread, the GUI thread, before a worker posts.
void PrepareLoop();

} // namespace corvane::ws
