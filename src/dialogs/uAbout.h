#pragma once
// The About box: the program's name and version above three credit lines.

#include <QDialog>

class QLabel;

namespace corvane {

class TAbout : public QDialog {
public:
    explicit TAbout(QWidget* owner);
    int ShowModal();

    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
};

} // namespace corvane
