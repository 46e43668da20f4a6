/*
 * Runs one capacity check at a time on its own thread: lines go out as signals from that thread,
 * and its end is queued back to finish(), which joins before emitting ended().
 */
#include "gui/pages/diagnose/capacity_worker.h"

#include <QMetaObject>
#include <system_error>

namespace quilvorn::gui {

CapacityWorker::~CapacityWorker() {
    if (m_thread.joinable()) {
        m_run->requestStop();
        m_thread.join();
    }
}

bool CapacityWorker::start(storage::BlockDevice& device, std::string devicePath,
                           std::filesystem::path journalDirectory) {
    // The thread stays joinable until finish() has joined it, so a check whose end is still queued
    // also refuses a new start.
    if (m_thread.joinable()) {
        return false;
    }
    m_ended.store(false);
    engines::CapacityRunRequest request;
    request.device = &device;
    request.devicePath = std::move(devicePath);
    request.journalDirectory = std::move(journalDirectory);
    engines::DiagOperationSink& lines = *this;
    m_run = std::make_unique<engines::CapacityRun>(request, lines);
    try {
        m_thread = std::thread([this] {
            (void)m_run->run();
            // Set before the end is queued: from here to the join, hasEnded() and running() are
            // both true.
            m_ended.store(true);
            QMetaObject::invokeMethod(
                this, [this] { finish(); }, Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CapacityWorker::onLine(const engines::DiagLine& line) {
    emit note(QString::fromStdString(line.text), line.kind != engines::DiagLineKind::Info);
}

void CapacityWorker::finish() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
    emit ended();
}

} // namespace quilvorn::gui
