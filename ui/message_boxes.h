#pragma once
// The program's two kinds of message box, and the box the event dispatch
// shows for a failure that escaped a handler. All modal: their nested event
// loop keeps delivering the window's other events.
#include <QString>

class QWidget;

namespace corvane {

// Caption: the application's title (the executable's name); exclamation
// icon unless another is given; OK.
void ShowAppMessageBox(QWidget *owner, const QString &text);
// Explicit caption, no icon, OK.
void ShowWindowMessageBox(QWidget *owner, const QString &text, const QString &caption);
// Caption: the application's title; stop icon; OK.
void ShowFailureBox(QWidget *owner, const QString &text);

}  // namespace corvane
