// The window for the footprint: the program's start-up, its ident server on the port given,
// Start clicked, then the loop. Prints "started" once the watch runs, then each status text
// and list line, so that the bench can tell the watch still gets its listings, or why not.

#include "ident/uIdentd.h"
#include "net/socket.h"
#include "platform/report.h"
#include "window/dialogs/uSettings.h"
#include "window/startup.h"
#include "window/uMain.h"

#include <QApplication>
#include <QPushButton>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace corvane;

int main(int argc, char** argv) {
    BeforeApplication();
    QApplication app(argc, argv);
    const long port = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (port < 1024 || port > 65535) {
        std::fprintf(stderr, "usage: window_host IDENT-PORT (1024-65535)\n");
        return 2;
    }
    if (const int code = Startup(); code != 0 || !Main)
        return code ? code : 1;
    // No message boxes: a failed Start is reported on standard error instead of waiting on a
    // box nobody sees.
    SetMessageDisplay({});
    Main->Identd1->SetPort(std::uint16_t(port));
    Main->StatusBar1->OnChange = [](const AnsiString& text) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    };
    QObject::connect(Main->ListBox1->model(), &QAbstractItemModel::rowsInserted,
                     [](const QModelIndex&, int first, int last) {
                         for (int i = first; i <= last; ++i)
                             std::printf("line: %s\n", Main->ListBox1->Line(i).c_str());
                         std::fflush(stdout);
                     });
    Main->show();
    Main->Button1->click();
    if (!Main->Running()) {
        std::fprintf(stderr, "window_host: Start did not start the watch\n");
        return 1;
    }
    std::printf("started\n");
    std::fflush(stdout);
    const int code = QApplication::exec();
    delete Settings;
    Settings = nullptr;
    return code;
}
