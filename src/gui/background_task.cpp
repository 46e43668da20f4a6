#include "gui/background_task.h"

#include <QMetaObject>
#include <system_error>

namespace quilvorn::gui {

BackgroundTask::~BackgroundTask() {
    m_alive.reset();
    m_pending = 0;
    for (auto& worker : m_workers) {
        worker.thread.join();
    }
}

void BackgroundTask::launch(std::function<void()> work, std::function<void()> done) {
    reap();
    const std::uint64_t ticket = ++m_lastTicket;
    m_pending = ticket;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The posted call is the owner's: Qt drops it with the owner. A task gone before its owner
    // leaves it a call that finds the task's token expired.
    auto body = [this, alive = std::weak_ptr<int>(m_alive), ticket, finished,
                 work = std::move(work), done = std::move(done)] {
        work();
        QMetaObject::invokeMethod(
            &m_owner,
            [this, alive, ticket, done] {
                if (alive.lock()) {
                    complete(ticket, done);
                }
            },
            Qt::QueuedConnection);
        finished->store(true);
    };
    try {
        m_workers.push_back(Worker{std::thread(body), finished});
    } catch (const std::system_error&) {
        // No thread to be had: the work runs here, its completion still comes as a queued call.
        body();
    }
}

void BackgroundTask::complete(std::uint64_t ticket, const std::function<void()>& done) {
    if (ticket != m_pending) {
        return; // abandoned, or another start came after it
    }
    m_pending = 0;
    done();
}

void BackgroundTask::reap() {
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace quilvorn::gui
