#pragma once
// The forms' share of the platform: reports shown in message boxes, and the look that the
// designed forms have in common. Only the window and the dialogs link it.

#include "platform/report.h"

#include <QFont>
#include <QPoint>
#include <functional>

class QWidget;

namespace corvane {

// From now on reports are shown in a box: the text, the title, a stop icon and an OK button.
void UseMessageBoxes();
// The window a box opens over: the open dialog, the active window, or the main window.
QWidget* BoxParent();

// A question with Yes and No, in a box titled with the application title: true for Yes.
bool AskYesNo(const AnsiString& Text);
// Tests answer the question themselves; an empty function restores the box.
using TQuestion = std::function<bool(const AnsiString& Text)>;
void SetQuestionHandler(TQuestion Handler);

// The forms' font: MS Sans Serif at the given character height in pixels (8 points is 11).
QFont FormFont(int pixelSize = 11, bool bold = false);
// The main window the dialogs open over; none until it registers, and none after it is gone.
void SetMainForm(QWidget* form);
// Moves a dialog to its designed place as seen from the main window's designed place, so that
// it opens over the main window wherever that was moved (the designed place when none is set).
void PlaceOverMain(QWidget* dialog, QPoint designed);

// Text drawn in black whatever the palette says, as the designed labels are.
void PaintBlack(QWidget* widget);

} // namespace corvane
