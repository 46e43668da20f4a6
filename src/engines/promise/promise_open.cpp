/*
 * Unmounts what stands in the way of a raw write, then opens the card for reading and writing,
 * passing each outcome to the caller's say.
 */
#include "promise_open.h"

#include "storage/raw_write_rule.h"

namespace quilvorn::engines {

std::optional<storage::RawDevice>
ClearAndOpenForWriting(const std::string& device,
                       const std::function<void(bool error, const std::string& line)>& say) {
    const auto clearance = storage::ClearForRawWrite(device, true);
    // Told before the outcome is checked, so file systems already unmounted are named even when
    // the clearing as a whole failed.
    for (const auto& fs : clearance.unmounted) {
        say(false, "Unmounted " + fs.mountPoint.string() + ".");
    }
    if (!clearance.cleared()) {
        say(true, "Unable to unmount " + device + ": " + clearance.error.message() +
                      ". Nothing was written.");
        return std::nullopt;
    }
    auto opened = storage::RawDevice::open(device, storage::AccessMode::ReadWrite);
    if (!opened) {
        say(true, "Cannot open " + device + ": " + opened.error().message() + ".");
        return std::nullopt;
    }
    return std::move(*opened);
}

} // namespace quilvorn::engines
