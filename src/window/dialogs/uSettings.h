#pragma once
// The five connection settings, their per-user store, and the settings dialog.

#include "platform/sysutils.h"
#include "settings/settings_store.h"

#include <QDialog>
#include <cstdint>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane {

class TSettings : public QDialog {
public:
    // Builds the form and runs FormCreate.
    explicit TSettings(QWidget* parent = nullptr);

    // Modal showing; the result (1 OK, 2 Cancel).
    int ShowModal();

    QLabel* Label1;
    QLineEdit* Edit1;
    QLabel* Label2;
    QLineEdit* Edit2;
    QLabel* Label3;
    QLineEdit* Edit3;
    QLabel* Label4;
    QLineEdit* Edit4;
    QLabel* Label5;
    QLineEdit* Edit5;
    QPushButton* BitBtn1;
    QPushButton* BitBtn2;
    // Desktop notifications on or off.
    QCheckBox* NotifyBox;
    // "Use TLS", the Tls setting, in the right column under the buttons.
    QCheckBox* CheckBox1;

    void FormCreate();
    void BitBtn1Click();
    void BitBtn2Click();

protected:
    // Esc, and any request to close, stand for the Cancel button.
    void reject() override;

private:
    // A button's click or key: its modal result first, then its handler, then the dialog
    // closes with the result as the handler left it, even when the handler failed; a
    // handler that set the result to 0 keeps it open.
    void Press(int modalResult, void (TSettings::*handler)());
};

// The one dialog, created hidden at start-up right after the main window.
extern TSettings* Settings;

} // namespace corvane
