#include "engines/speed/speed_start.h"

#include "engines/diag/diag_texts.h"
#include "engines/speed/speed_test_file.h"
#include "storage/device_access.h"

#include <cerrno>
#include <fcntl.h>
#include <utility>

namespace quilvorn::engines {

std::optional<SpeedStartStatus> SpeedStartAnswered(SpeedStartQuestion question, bool yes) {
    switch (question) {
    case SpeedStartQuestion::None:
        return std::nullopt;
    case SpeedStartQuestion::OfferFormat:
        // The test never runs on a medium without a file system in file mode.
        return yes ? SpeedStartStatus::FormatChosen : SpeedStartStatus::Declined;
    case SpeedStartQuestion::ConfirmUnmount:
        return yes ? std::nullopt : std::optional(SpeedStartStatus::Declined);
    }
    return std::nullopt;
}

SpeedStart::SpeedStart(std::string device, bool direct, storage::MountRoots roots)
    : m_device(std::move(device)), m_direct(direct), m_roots(std::move(roots)) {}

SpeedStartLook SpeedStart::look() {
    // A FIFO would block the opens below for good: only a disk or an image file is tested.
    if (const auto node = storage::CheckMediumNode(m_device); !node) {
        m_openError = node.error();
        return {SpeedStartStatus::NotAMedium};
    }
    // Every byte the medium advertises is measured, the last MiB as much of it as there is.
    m_range = SpeedRangeOf(m_device);
    if (m_range.bytes == 0) {
        // A card that the system will not let us open is neither missing nor unformatted; a
        // reader without a card answers ENOMEDIUM.
        const auto opened = storage::OpenDevice(m_device, O_RDONLY | O_CLOEXEC);
        if (!opened && opened.error().code != ENOMEDIUM) {
            m_openError = opened.error();
            return {SpeedStartStatus::NotAMedium};
        }
        return {SpeedStartStatus::NoCard};
    }
    // One run per medium: refused before anything is asked.
    const storage::MediumHolders holders = storage::FindMediumHolders(m_device, m_roots);
    if (holders.busy) {
        return {SpeedStartStatus::Busy};
    }
    m_mounted = holders.mounted;
    if (!m_direct) {
        const SpeedStartCheck check = CheckSpeedTestStart(m_device, false, m_roots);
        m_testFile = check.testFile;
        m_message = check.message;
        // A medium without any file system is offered a format; one whose file system is
        // merely not mounted is not erased for it.
        if (check.problem == SpeedStartProblem::NoMountedFilesystem) {
            if (!storage::HasFilesystem(m_device)) {
                return {std::nullopt, SpeedStartQuestion::OfferFormat};
            }
            return {SpeedStartStatus::NoFileSystem};
        }
        if (!check.ok()) {
            return {SpeedStartStatus::TestFileTaken};
        }
    }
    if (!m_mounted.empty()) {
        return {std::nullopt, SpeedStartQuestion::ConfirmUnmount};
    }
    return {};
}

SpeedStartStatus SpeedStart::clear() {
    if (!m_direct || m_mounted.empty()) {
        return SpeedStartStatus::Ready;
    }
    m_clearance = storage::ClearForRawWrite(m_device, true, m_roots);
    return m_clearance.cleared() ? SpeedStartStatus::Ready : SpeedStartStatus::UnmountFailed;
}

std::string SpeedStart::endText(SpeedStartStatus status) const {
    switch (status) {
    case SpeedStartStatus::NotAMedium:
        if (m_openError.code == ENOTBLK) {
            return m_openError.message();
        }
        if (!m_openError.reason.empty()) {
            return m_openError.reason + "."; // the system's refusal names the device
        }
        return "Cannot open " + m_device + ": " + m_openError.message();
    case SpeedStartStatus::NoCard:
        return kSpeedNoCard;
    case SpeedStartStatus::Busy:
        return diag_text::kMediumBusy;
    case SpeedStartStatus::NoFileSystem:
    case SpeedStartStatus::TestFileTaken:
        return m_message;
    case SpeedStartStatus::UnmountFailed:
        return storage::UnmountFailureLine(m_clearance, m_device, kSpeedNotStarted);
    case SpeedStartStatus::Declined:
    case SpeedStartStatus::FormatChosen:
    case SpeedStartStatus::Ready:
        break;
    }
    return {};
}

void SpeedStart::fill(SpeedTestParams& params) const {
    params.drive = m_device;
    params.direct = m_direct ? 1 : 0;
    params.range = 1;
    SetSpeedRange(params, m_range);
}

} // namespace quilvorn::engines
