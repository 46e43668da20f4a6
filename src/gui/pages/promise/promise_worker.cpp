/*
 * Runs one check at a time on its own thread. start() resets the shared state before the thread
 * exists; the thread fills m_outcome and queues finish(), which joins it before ended() goes out.
 * Until that join m_thread stays joinable, so another start() is refused.
 */
#include "gui/pages/promise/promise_worker.h"

#include "engines/promise/promise_open.h"

#include <QMetaObject>
#include <system_error>

namespace quilvorn::gui {

PromiseWorker::~PromiseWorker() {
    if (m_thread.joinable()) {
        m_stop.store(1);
        m_thread.join();
    }
}

bool PromiseWorker::start(std::shared_ptr<const engines::PromiseCheck> check) {
    if (m_thread.joinable()) {
        return false;
    }
    m_check = std::move(check);
    m_progress = std::make_unique<engines::PromiseProgress>();
    m_outcome = engines::PromiseOutcome{};
    m_stop.store(0);
    m_ended.store(false);
    try {
        m_thread = std::thread([this] {
            const engines::PromiseCheck& run = *m_check;
            engines::PromiseOutcome outcome;
            outcome.kind = run.request().kind;
            auto device = engines::ClearAndOpenForWriting(
                run.request().device, [this](bool error, const std::string& line) {
                    emit note(QString::fromStdString(line), error);
                });
            // When the open fails, the outcome keeps just its kind and the run still ends through
            // finish().
            if (device) {
                outcome = run.run(*device, m_stop, *m_progress, this,
                                  [this](const std::string& line, bool fine) {
                                      emit note(QString::fromStdString(line), !fine);
                                  });
            }
            m_outcome = std::move(outcome);
            // Stored after the outcome, so a reader that sees true finds m_outcome complete.
            m_ended.store(true);
            // Queued because a thread cannot join itself.
            QMetaObject::invokeMethod(this, &PromiseWorker::finish, Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        return false; // no thread: the run never started
    }
    return true;
}

void PromiseWorker::finish() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
    emit ended();
}

} // namespace quilvorn::gui
