#pragma once
// The About box: the program's name and version above three credit lines.

#include <QDialog>

class QLabel;

namespace corvane {

class TAbout : public QDialog {
public:
    // The owner frees it with itself; the About button frees each one after its showing.
    explicit TAbout(QWidget* owner);
    // Modal showing; the result is 2 (Cancel) once the box is closed.
    int ShowModal();

    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;

protected:
    void reject() override;
};

} // namespace corvane
