#include "gui/pages/diagnose/diagnose_run.h"

#include <utility>

namespace quilvorn::gui {

DiagnoseRun::DiagnoseRun(MainWindow& mainWindow, QObject& page) : m_silence(mainWindow, page) {}

DiagnoseRun::~DiagnoseRun() {
    m_silence.end(); // it looks at the workers
}

void DiagnoseRun::closeDevice() {
    if (m_op) {
        m_op->closeDevice();
    }
}

bool DiagnoseRun::startTest(std::shared_ptr<engines::DiagOperation> op) {
    m_op = std::move(op);
    m_op->prepareRun();
    if (!m_worker.start(m_op)) {
        return false;
    }
    // A card that stops answering holds the worker in the kernel. Paused, or held by the stop
    // question, the run asks nothing of the card: that is no silence of the card.
    DiagWorker* worker = &m_worker;
    m_silence.start([op = m_op] { return op->progressMark(); },
                    [worker] { return worker->isPaused() || worker->hasEnded(); },
                    [op = m_op] { op->stopForSilence(); });
    return true;
}

bool DiagnoseRun::startCapacityCheck(std::shared_ptr<engines::DiagOperation> op,
                                     const std::filesystem::path& journals) {
    m_op = std::move(op);
    storage::RawDevice& device = *m_op->device();
    if (!m_capacity.start(device, device.path(), journals)) {
        return false;
    }
    // A card that stops answering holds the check in the kernel; stopped, the check puts the
    // card's data back as soon as the kernel lets go.
    CapacityWorker* worker = &m_capacity;
    m_silence.start([worker] { return worker->progressMark(); },
                    [worker] { return worker->hasEnded(); },
                    [worker] { worker->stopForSilence(); });
    return true;
}

bool DiagnoseRun::stopCapacityCheck() {
    if (!m_capacity.running()) {
        return false;
    }
    m_capacity.requestStop();
    return true;
}

void DiagnoseRun::ended() {
    m_silence.end();
    m_worker.joinIfEnded();
}

} // namespace quilvorn::gui
