// The reference for the footprint: a minimal Qt Widgets program with one window. With
// --text the window also shows one line of text, which loads the fonts any window with
// text needs.

#include <QApplication>
#include <QLabel>
#include <QWidget>
#include <cstring>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(314, 158);
    window.setWindowTitle(QStringLiteral("Reference"));
    if (argc > 1 && std::strcmp(argv[1], "--text") == 0)
        new QLabel(QStringLiteral("Reference"), &window);
    window.show();
    return QApplication::exec();
}
