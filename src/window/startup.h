#pragma once
// The program's start-up and shut-down order.

#include "metrics/load/listen_address.h"

#include <optional>

namespace corvane {

// What must be settled before the Qt application object is made (the display's options).
void BeforeApplication();
// Steps before the message loop: the socket layer, the settings, the title and the main window
// (the settings dialog is made when first shown). 0 when the loop may run, otherwise the exit code
// (0 when sockets cannot be used, 1 after a start-up error, which has been reported). The Qt
// application object must exist already: a message box needs it. With History the window keeps the
// history of splits in its default place; with MetricsAt it serves the watch's metrics there (2
// when it cannot listen, after a box that says why).
int Startup(bool History = true, const std::optional<TListenAddress>& MetricsAt = {});
// Startup, then the message loop until the main window closes, then the layer's shut-down.
int RunProgram(bool History = true, const std::optional<TListenAddress>& MetricsAt = {});

} // namespace corvane
