#pragma once

#include "gui/prompt/prompt.h"

#include <QString>
#include <QWidget>

namespace quilvorn::gui {

// A framework box (the program's name as caption, OK only) through the prompt of the main window
// that from belongs to, for dialogs that tell the user why a value was refused.
void FrameworkMessage(QWidget* from, const QString& text);

} // namespace quilvorn::gui
