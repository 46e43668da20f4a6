#include "engines/diag/diag_start.h"

#include <algorithm>
#include <random>
#include <utility>

namespace quilvorn::engines {

DiagMedium ReadDiagMedium(const std::string& device, bool listedEmpty,
                          storage::DiskGeometryInfo& geometry) {
    geometry = storage::DiskGeometryInfo{};
    if (!storage::GetSelectedDriveGeometry(device, geometry) && !listedEmpty) {
        return DiagMedium::NoGeometry;
    }
    return geometry.totalSectors == 0 ? DiagMedium::Empty : DiagMedium::Present;
}

DiagStart::DiagStart(DiagStartRequest request, const TestOptions& options, DiagRunSetup& setup)
    : m_request(std::move(request)), m_options(options), m_setup(setup) {}

bool DiagStart::writes() const {
    return m_request.quick || m_request.capacityCheck || m_options.ReadOnly == 0;
}

DiagStartStatus DiagStart::begin(DiagStartQuestions& questions,
                                 storage::SizeProbe::EndedNotice onProbeEnded) {
    // The medium first: an empty reader is said before anything is asked.
    storage::DiskGeometryInfo geometry;
    switch (ReadDiagMedium(m_request.device, m_request.listedEmpty, geometry)) {
    case DiagMedium::NoGeometry:
        return questions.offerFormat() ? DiagStartStatus::FormatChosen
                                       : DiagStartStatus::NoGeometry;
    case DiagMedium::Empty:
        return DiagStartStatus::EmptyDrive;
    case DiagMedium::Present:
        break;
    }
    // Only a run that writes asks, naming what will be unmounted.
    if (writes()) {
        m_mounted = storage::MountedFilesystemsOf(m_request.device);
        const bool yes = m_request.capacityCheck ? questions.confirmCapacityCheck(m_mounted)
                                                 : questions.confirmErase(m_mounted);
        if (!yes) {
            return DiagStartStatus::Declined;
        }
    }

    m_setup.job = DiagJob{};
    SetJobGeometry(m_setup.job, geometry);

    if (!unmountMedium()) {
        return DiagStartStatus::UnmountFailed;
    }
    m_probe.emplace(m_request.device, m_request.timing.probe, std::move(onProbeEnded));
    return DiagStartStatus::Probing;
}

bool DiagStart::unmountMedium() {
    if (m_mounted.empty()) {
        return true;
    }
    const auto unmounted = storage::UnmountAll(m_request.device);
    const auto left = storage::MountedFilesystemsOf(m_request.device);
    for (const auto& fs : m_mounted) {
        const bool gone = std::none_of(left.begin(), left.end(), [&](const auto& still) {
            return still.mountPoint == fs.mountPoint;
        });
        if (gone) {
            m_unmounted.push_back(fs);
        }
    }
    if (unmounted) {
        return true;
    }
    m_unmountError = unmounted.error();
    m_stillMounted = left;
    return false;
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
    // A probe that could not read the medium at all reports 0: the geometry's size stays.
    if (probeFinished() && ApplyAddressableSize(job, m_probe->sizeBytes())) {
        m_addressableSize = m_probe->sizeBytes();
    }

    // The last run's handle goes first. Exclusive when the run writes: nothing can mount the
    // medium, and no other run can open it, while it is overwritten.
    m_setup.device.reset();
    auto device =
        storage::RawDevice::open(m_request.device, storage::AccessMode::ReadWrite, writes());
    if (!device) {
        m_openError = device.error();
        return DiagStartStatus::OpenFailed;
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
    g_bStopTest.store(0);
    return DiagStartStatus::Ready;
}

} // namespace quilvorn::engines
