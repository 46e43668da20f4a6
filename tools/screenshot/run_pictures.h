#pragma once

#include <QString>
#include <functional>

namespace quilvorn::gui {
class MainWindow;
}

namespace quilvorn::screenshot {

// One run of a page's test to picture: how to tell where it is, and the pictures to take.
struct RunPictures {
    QString what;                   // "the speed test", for the messages
    std::function<bool()> starting; // still on its way to the start (empty: started already)
    std::function<bool()> running;
    // The moment for the running picture (half-way); empty: no running picture.
    std::function<bool()> halfway;
    std::function<void()> giveUp; // ends a run that takes more than ten minutes
    QString runningName;          // the pictures' file names
    QString finishedName;
};

// Watches the run on the window's event loop: waits while it starts, saves the running
// picture once at half-way, and once the run has ended and no box waits for an answer saves
// the finished picture and calls done with 0, or 1 when a picture could not be written or the
// run did not start (said on stderr with the log's last lines) or ended before it could be
// pictured half-way.
void PictureRun(gui::MainWindow& window, const QString& directory, RunPictures run,
                const std::function<void(int status)>& done);

} // namespace quilvorn::screenshot
