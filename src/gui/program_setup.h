#pragma once

namespace quilvorn::gui {

// What the program sets on its QApplication before the first window: the organisation its
// settings are kept under, an icon theme for the drive icons outside a desktop session, and
// udisks2 as the way to the media that the user may not open.
void SetUpApplication();

} // namespace quilvorn::gui
