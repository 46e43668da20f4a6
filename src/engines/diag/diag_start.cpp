#include "engines/diag/diag_start.h"

#include "storage/device_access.h"

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

namespace quilvorn::engines {

DiagMedium ReadDiagMedium(const std::string& device, bool listedEmpty,
                          storage::DiskGeometryInfo& geometry) {
    geometry = storage::DiskGeometryInfo{};
    if (!storage::GetSelectedDriveGeometry(device, geometry) && !listedEmpty) {
        return DiagMedium::NoGeometry;
    }
    if (geometry.totalSectors != 0) {
        return DiagMedium::Present;
    }
    // A geometry that was read but holds no whole cylinder is a medium, only a small one.
    return geometry.sectorSize != 0 ? DiagMedium::TooSmall : DiagMedium::Empty;
}

DiagMediumCheck CheckDiagMedium(const std::string& device, bool listedEmpty) {
    DiagMediumCheck check;
    // A run that only reads shares the medium with its file systems, but not with another test.
    check.holders = storage::FindMediumHolders(device);
    if (check.holders.busy) {
        check.refusal = DiagStartStatus::Busy;
        return check;
    }
    // Then the medium: an empty reader is said before anything is asked.
    switch (ReadDiagMedium(device, listedEmpty, check.geometry)) {
    case DiagMedium::NoGeometry:
        check.refusal = DiagStartStatus::NoGeometry;
        break;
    case DiagMedium::Empty:
        check.refusal = DiagStartStatus::EmptyDrive;
        break;
    case DiagMedium::TooSmall:
        check.refusal = DiagStartStatus::TooSmall;
        break;
    case DiagMedium::Present:
        break;
    }
    return check;
}

DiagStart::DiagStart(DiagStartRequest request, const TestOptions& options, DiagRunSetup& setup)
    : m_request(std::move(request)), m_options(options), m_setup(setup) {}

bool DiagStart::writes() const {
    return m_request.quick || m_request.capacityCheck || m_options.ReadOnly == 0;
}

bool AskDiagStartQuestion(DiagStartQuestions& questions, const DiagStartLook& seen) {
    switch (seen.question) {
    case DiagStartQuestion::OfferFormat:
        return questions.offerFormat();
    case DiagStartQuestion::ConfirmErase:
        return questions.confirmErase(seen.mounted);
    case DiagStartQuestion::ConfirmCapacityCheck:
        return questions.confirmCapacityCheck(seen.mounted);
    case DiagStartQuestion::None:
        break;
    }
    return true;
}

std::optional<DiagStartStatus> DiagStartAnswered(DiagStartQuestion question, bool yes) {
    switch (question) {
    case DiagStartQuestion::OfferFormat:
        return yes ? DiagStartStatus::FormatChosen : DiagStartStatus::NoGeometry;
    case DiagStartQuestion::ConfirmErase:
    case DiagStartQuestion::ConfirmCapacityCheck:
        return yes ? std::nullopt : std::optional(DiagStartStatus::Declined);
    case DiagStartQuestion::None:
        break;
    }
    return std::nullopt;
}

DiagStartStatus DiagStart::begin(DiagStartQuestions& questions,
                                 storage::SizeProbe::EndedNotice onProbeEnded) {
    const DiagStartLook seen = look();
    if (seen.end) {
        return *seen.end;
    }
    const bool yes = AskDiagStartQuestion(questions, seen);
    if (const auto end = DiagStartAnswered(seen.question, yes)) {
        return *end;
    }
    return clear(std::move(onProbeEnded));
}

DiagStartLook DiagStart::look() {
    DiagStartLook seen;
    // A run without a pass would report a clean medium it never looked at.
    if (!m_request.quick && m_options.ReadOnly == 1 && m_options.WriteOnly == 1) {
        seen.end = DiagStartStatus::NoPassToRun;
        return seen;
    }
    DiagMediumCheck medium = CheckDiagMedium(m_request.device, m_request.listedEmpty);
    m_geometry = medium.geometry;
    if (medium.refusal == DiagStartStatus::NoGeometry) {
        // A card that the system will not let us open is no card to format.
        if (auto refused = storage::AccessRefusal(m_request.device)) {
            m_openError = std::move(*refused);
            seen.end = DiagStartStatus::OpenFailed;
        } else {
            seen.question = DiagStartQuestion::OfferFormat;
        }
        return seen;
    }
    if (medium.refusal) {
        seen.end = medium.refusal;
        return seen;
    }
    // Said before the erase question: a locked card would only fail its first write.
    if (writes() && storage::IsWriteProtected(m_request.device)) {
        seen.end = DiagStartStatus::WriteProtected;
        return seen;
    }
    // Only a run that writes asks, naming what will be unmounted.
    if (writes()) {
        seen.question = m_request.capacityCheck ? DiagStartQuestion::ConfirmCapacityCheck
                                                : DiagStartQuestion::ConfirmErase;
        seen.mounted = std::move(medium.holders.mounted);
    }
    return seen;
}

DiagStartStatus DiagStart::clear(storage::SizeProbe::EndedNotice onProbeEnded) {
    m_setup.job = DiagJob{};
    m_setup.job.pState = m_request.state;
    SetJobGeometry(m_setup.job, m_geometry);
    // Every sector the medium advertises is tested, not only its whole cylinders.
    m_advertisedBytes = storage::QueryAdvertisedBytes(m_request.device);
    ApplyAddressableSize(m_setup.job, m_advertisedBytes);

    // The erase question was the consent to unmount.
    if (writes()) {
        m_clearance = storage::ClearForRawWrite(m_request.device, true);
        if (!m_clearance.cleared()) {
            return DiagStartStatus::UnmountFailed;
        }
    }
    // The capacity check finds what the card really holds its own way: it needs no probe.
    if (!m_request.capacityCheck) {
        m_probe.emplace(m_request.device, m_request.timing.probe, std::move(onProbeEnded));
    }
    return DiagStartStatus::Probing;
}

bool DiagStart::awaitProbe(const std::function<void(int wait)>& beforeWait) {
    for (int wait = 1; wait <= m_request.timing.probeWaits && probeStarted(); ++wait) {
        if (beforeWait) {
            beforeWait(wait);
        }
        if (m_probe->waitFor(m_request.timing.probeWait)) {
            break;
        }
    }
    // A probe that ended during the last wait still counts.
    return probeFinished();
}

DiagStartStatus DiagStart::finish() {
    DiagJob& job = m_setup.job;
    // A probe that could not read the medium at all reports 0. Either way the run covers the
    // advertised size: a tail the probe could not read is tested (and fails) all the same.
    if (probeFinished() && m_probe->sizeBytes() != 0) {
        m_addressableSize = m_probe->sizeBytes();
    }

    // The last run's handle goes first. A run that writes holds the medium exclusively: nothing
    // can mount it, and no other run can open it, while it is overwritten.
    m_setup.device.reset();
    auto device =
        storage::RawDevice::open(m_request.device, writes() ? storage::AccessMode::ReadWrite
                                                            : storage::AccessMode::ReadOnly);
    if (!device) {
        m_openError = device.error();
        // A read-only medium refuses the open for writing with EROFS (a file system, some
        // drivers) or EPERM; an EPERM in words is the system service's refusal of the user.
        const bool readOnly =
            m_openError.code == EROFS || (m_openError.code == EPERM && m_openError.reason.empty());
        return writes() && readOnly ? DiagStartStatus::WriteProtected : DiagStartStatus::OpenFailed;
    }
    m_setup.device.emplace(std::move(*device));

    if (m_request.capacityCheck) {
        job.passCount = 0;
    } else if (m_request.quick) {
        SetQuickTestPasses(job);
    } else if (m_request.stamped) {
        SetStampedTestPasses(job, m_options,
                             std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32),
                             m_request.cycles);
    } else {
        SetFullTestPasses(job, m_options, m_request.fill, m_request.cycles);
    }
    job.hDevice = &*m_setup.device;
    job.pOptions = &m_options;
    job.cyclePauseMs = m_request.timing.cyclePauseMs;
    (job.pState != nullptr ? job.pState->stop : g_bStopTest).store(0);
    return DiagStartStatus::Ready;
}

} // namespace quilvorn::engines
