#include "startup.h"

#include "history/history.h"
#include "net/socket.h"
#include "uMain.h"
#include "window/dialogs/uSettings.h"
#include "window/forms/forms.h"

#include <QApplication>

namespace corvane {

int Startup(bool History) {
    UseMessageBoxes();
    if (!SocketStartup())
        return 0;
    try {
        LoadSettings();
    } catch (const Exception& e) {
        return ReportStartupError(e);
    }
    SetApplicationTitle("xCorvane 1.0a");
    Main = new TMain();
    if (History)
        Main->KeepHistory(THistory::DefaultPath());
    Settings = new TSettings();
    return 0;
}

int RunProgram(bool History) {
    int code = Startup(History);
    if (Main) {
        Main->show();
        code = QApplication::exec();
        delete Settings;
        Settings = nullptr;
    }
    return code;
}

} // namespace corvane
