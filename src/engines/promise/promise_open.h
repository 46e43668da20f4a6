#pragma once

// The open that follows the user's consent to write on a card: what is mounted of it goes
// first, then the card is opened for writing, exclusively (nothing may mount it while a run
// writes). May wait on the system (an unmount): run it where waiting does no harm.

#include "storage/raw_device.h"

#include <functional>
#include <optional>
#include <string>

namespace quilvorn::engines {

// say(error, line) tells each unmount ("Unmounted /media/card."), and on failure why ("Unable
// to unmount ...: ... Nothing was written.", "Cannot open ...: ..."); nullopt then.
std::optional<storage::RawDevice>
ClearAndOpenForWriting(const std::string& device,
                       const std::function<void(bool error, const std::string& line)>& say);

} // namespace quilvorn::engines
