#pragma once

#include "support/prompt/scripted_prompt.h"

#include <QString>
#include <functional>

namespace quilvorn::gui {
class MainWindow;
}

namespace quilvorn::screenshot {

// Answers every box with its first button, as FirstButtonPrompt, except the offer to format a
// fake card to its real capacity when a directory is given: that box is shown for real,
// pictured over the window (diagnose-capacity-offer.png) and answered No.
class CapacityOfferPrompt : public testing::FirstButtonPrompt {
public:
    explicit CapacityOfferPrompt(QString directory) : m_directory(std::move(directory)) {}
    gui::PromptAnswer ask(const gui::PromptRequest& request) override;
    bool pictured() const { return m_pictured; }

private:
    QString m_directory;
    bool m_pictured = false;
};

// Runs Check capacity on the first drive (a fake card) and saves the Diagnose page with the
// verdict in its log (diagnose-capacity.png) in directory; the window's prompt must be a
// CapacityOfferPrompt for the same directory, which pictures the offer to format the card to
// its real capacity. done receives 0, or 1 when a picture could not be written, the check did
// not run or no offer came.
void TakeCapacityScreenshots(gui::MainWindow& window, const CapacityOfferPrompt& prompt,
                             const QString& directory, const std::function<void(int status)>& done);

} // namespace quilvorn::screenshot
