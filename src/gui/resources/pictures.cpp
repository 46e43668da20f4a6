/*
 * Maps numeric picture ids to XPM files in the Qt resources and loads them; an id outside the
 * table gives an empty result.
 */
#include "gui/resources/pictures.h"

#include <array>
#include <utility>

namespace quilvorn::gui {

QString PicturePath(int pictureId) {
    static constexpr std::array<std::pair<int, const char*>, 13> kFiles{{
        {kProgramIcon, "quilvorn"},
        {kEventKindIcons, "event_kinds"},
        {kPictureStop, "stop"},
        {kPictureOptions, "options"},
        {kPicturePause, "pause"},
        {kPictureStart, "start"},
        {kPictureRefresh, "refresh"},
        {kPictureExit, "exit"},
        {kPictureResume, "resume"},
        {kPictureQTest, "qtest"},
        {kPictureHelp, "help"},
        {kPictureExport, "export"},
        {kDriveIcon, "drive"},
    }};
    // A linear search is enough for thirteen entries; id 144, kPictureStop, gives
    // :/quilvorn/pictures/stop.xpm.
    for (const auto& [id, name] : kFiles) {
        if (id == pictureId) {
            return QStringLiteral(":/quilvorn/pictures/%1.xpm").arg(QLatin1String(name));
        }
    }
    return {};
}

QImage LoadPicture(int pictureId) {
    QString path = PicturePath(pictureId);
    // An unknown id ends here, without a try at loading a file.
    return path.isEmpty() ? QImage() : QImage(path);
}

} // namespace quilvorn::gui
