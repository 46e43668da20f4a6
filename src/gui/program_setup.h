#pragma once

namespace quilvorn::gui {

// What the program sets on its QApplication before the first window: the organisation its
// settings are kept under, and an icon theme for the drive icons outside a desktop session.
void SetUpApplication();

} // namespace quilvorn::gui
