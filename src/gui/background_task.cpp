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

void BackgroundTask::launch(std::function<void(const Post&)> work, std::function<void()> done) {
    reap();
    const std::uint64_t ticket = ++m_lastTicket;
    m_pending = ticket;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto body = [this, alive = std::weak_ptr<int>(m_alive), ticket, finished,
                 work = std::move(work), done = std::move(done)] {
        const Post report = [this, alive, ticket](std::function<void()> call) {
            post(alive, ticket, std::move(call));
        };
        work(report);
        post(alive, ticket, [this, done] {
            m_pending = 0;
            done();
        });
        finished->store(true);
    };
    try {
        m_workers.push_back(Worker{std::thread(body), finished});
    } catch (const std::system_error&) {
        // No thread to be had: the work runs here, its completion still comes as a queued call.
        body();
    }
}

void BackgroundTask::post(std::weak_ptr<int> alive, std::uint64_t ticket,
                          std::function<void()> call) {
    // The posted call is the owner's: Qt drops it with the owner. A task gone before its owner
    // leaves a call that finds the task's token expired; an abandoned work's calls find
    // another ticket awaited, or none.
    QMetaObject::invokeMethod(
        &m_owner,
        [this, alive = std::move(alive), ticket, call = std::move(call)] {
            if (alive.lock() && ticket == m_pending) {
                call();
            }
        },
        Qt::QueuedConnection);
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
