#include "startup.h"

#include <QApplication>

int main(int argc, char** argv) {
    // First: the start-up report needs the application object for its box.
    QApplication app(argc, argv);
    return corvane::RunProgram();
}
