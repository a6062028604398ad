#pragma once
// The five connection settings, their per-user store, and the settings dialog.

#include "platform/sysutils.h"

#include <QDialog>
#include <cstdint>

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane {

// The values for the whole run. Only LoadSettings and the dialog's OK write them; Start reads.
extern AnsiString Server;
extern std::uint16_t Port;
extern AnsiString UserName;
extern AnsiString RealName;
extern AnsiString NickName;

// The host name Start uses until a stored value is loaded, and the default the store writes.
extern const char* const DefaultServer;

// Writes every missing default into the store, then reads the five values. Raises
// ERegistryException.
void LoadSettings();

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

    void FormCreate();
    void BitBtn1Click();
    void BitBtn2Click();

protected:
    // Esc, and any request to close, stand for the Cancel button.
    void reject() override;

private:
    // A button's click or key: its modal result first, then its handler, then the dialog
    // closes with the result as the handler left it, even when the handler failed.
    void Press(int modalResult, void (TSettings::*handler)());
};

// The one dialog, created hidden at start-up right after the main window.
extern TSettings* Settings;

} // namespace corvane
