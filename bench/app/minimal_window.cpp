// The fair reference for the footprint: a minimal Qt Widgets window that shows what the
// program's window shows at least, a list with one line and a label.

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(314, 158);
    window.setWindowTitle(QStringLiteral("Reference"));
    auto* list = new QListWidget(&window);
    list->setGeometry(0, 0, 238, 137);
    list->addItem(QStringLiteral("Reference line"));
    auto* label = new QLabel(QStringLiteral("Reference"), &window);
    label->setGeometry(0, 137, 314, 21);
    window.show();
    return QApplication::exec();
}
