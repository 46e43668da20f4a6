#pragma once

#include "gui/prompt/prompt.h"

#include <QString>

namespace quilvorn::gui {

// A framework box (the program's name as caption, OK only) through the main window's prompt,
// for dialogs that tell the user why a value was refused.
void FrameworkMessage(const QString& text);

} // namespace quilvorn::gui
