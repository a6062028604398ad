#include "startup.h"

#include "history/history.h"
#include "metrics/load/served.h"
#include "net/socket.h"
#include "uMain.h"
#include "window/dialogs/appicon.h"
#include "window/dialogs/uSettings.h"
#include "window/forms/forms.h"

#include <QApplication>

namespace corvane {

void BeforeApplication() {
    // Under X a paint through shared memory comes back as a completion event, which wakes the
    // program twice; the status line paints twice a cycle, so an idle watch woke three times a
    // second for it. The window is small: its pixels go through the socket instead.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", "1");
}

namespace {
// The labels are the settings' at the program's start: the window keeps one registry.
std::unique_ptr<TMetricsServer> gMetrics;
} // namespace

int Startup(bool History, const std::optional<TListenAddress>& MetricsAt) {
    PrepareAppIcon();
    UseMessageBoxes();
    if (!SocketStartup())
        return 0;
    try {
        LoadSettings();
    } catch (const Exception& e) {
        return ReportStartupError(e);
    }
    SetApplicationTitle("xCorvane 1.0a");
    if (MetricsAt) {
        const AnsiString address = Server + ":" + IntToStr(Port);
        try {
            gMetrics = ServeMetrics(*MetricsAt, address, address);
        } catch (const EMetricsError& e) {
            ShowException(Exception("--metrics: " + e.Message()));
            return 2;
        }
    }
    Main = new TMain();
    if (gMetrics)
        Main->Hub().Subscribe(gMetrics->Listener(*Main->Watch()));
    if (History)
        Main->KeepHistory(THistory::DefaultPath());
    return 0;
}

int RunProgram(bool History, const std::optional<TListenAddress>& MetricsAt) {
    int code = Startup(History, MetricsAt);
    if (Main) {
        Main->show();
        code = QApplication::exec();
        delete Settings;
        Settings = nullptr;
    }
    // No scrape reads the metrics once the loop has ended.
    gMetrics.reset();
    return code;
}

} // namespace corvane
