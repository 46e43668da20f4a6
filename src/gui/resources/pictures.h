#pragma once

#include <QImage>
#include <QString>

namespace quilvorn::gui {

// Picture ids of the buttons and icons; the numbers are the ones the dialogs name.
inline constexpr int kProgramIcon = 128;    // 32 x 32, transparent background
inline constexpr int kEventKindIcons = 130; // 48 x 16: information, warning, error
inline constexpr int kPictureStop = 144;    // 16 x 16
inline constexpr int kPictureOptions = 147; // 16 x 16
inline constexpr int kPicturePause = 150;   // 16 x 15
inline constexpr int kPictureStart = 151;   // 16 x 15
inline constexpr int kPictureRefresh = 153; // 16 x 16
inline constexpr int kPictureExit = 155;    // 16 x 16
inline constexpr int kPictureResume = 156;  // 16 x 15
inline constexpr int kPictureQTest = 159;   // 16 x 16
inline constexpr int kPictureHelp = 161;    // 15 x 15
inline constexpr int kPictureExport = 166;  // 16 x 16, black background
inline constexpr int kDriveIcon = 1000;     // 16 x 16, when the icon theme has no drive icon

// The resource path of a picture, or an empty text for an unknown id.
QString PicturePath(int pictureId);

// Loads a picture from the resources; a null image for an unknown id.
QImage LoadPicture(int pictureId);

} // namespace quilvorn::gui
