#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace quilvorn::gui {

// Runs a step that may wait (polkit's password dialog behind udisks2, a card that does not
// answer, the kernel re-reading a partition table) on a thread of its own, and hands its result
// to the owner's thread as a queued call once it is there: the window keeps repainting and
// taking input meanwhile, and no event loop runs inside another.
//
// The work gets only what it captured by value; it must not touch the owner or its widgets.
// The completion runs on the owner's thread, never when the owner is gone or the work was
// abandoned. Destroying the task waits for the work still running (its completion is dropped).
class BackgroundTask {
public:
    // Hands a call to the owner's thread, made there only while the work is still awaited.
    using Post = std::function<void(std::function<void()>)>;

    explicit BackgroundTask(QObject& owner) : m_owner(owner) {}
    ~BackgroundTask();
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // Starts work; done(result) follows on the owner's thread. Work already running is
    // abandoned first: only the latest start completes.
    template <class Result>
    void start(std::function<Result()> work, std::function<void(Result)> done) {
        startReporting<Result>([work = std::move(work)](const Post&) { return work(); },
                               std::move(done));
    }
    // The same for work that tells the owner how it goes (progress) through post.
    template <class Result>
    void startReporting(std::function<Result(const Post&)> work, std::function<void(Result)> done) {
        auto box = std::make_shared<std::optional<Result>>();
        launch([work = std::move(work), box](const Post& post) { box->emplace(work(post)); },
               [done = std::move(done), box] { done(std::move(**box)); });
    }

    // Whether a started work has not completed yet (nor been abandoned).
    [[nodiscard]] bool busy() const { return m_pending != 0; }
    // Drops the completion of the running work: the owner goes on as if it had not started.
    // The thread runs to its end on its own; the result is thrown away there.
    void abandon() { m_pending = 0; }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void launch(std::function<void(const Post&)> work, std::function<void()> done);
    // Posts call to the owner's thread, where it runs while ticket is still awaited.
    void post(std::weak_ptr<int> alive, std::uint64_t ticket, std::function<void()> call);
    // Joins the threads whose work has ended.
    void reap();

    QObject& m_owner;
    std::uint64_t m_lastTicket = 0;
    std::uint64_t m_pending = 0; // the ticket whose completion is awaited, 0 for none
    std::list<Worker> m_workers;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace quilvorn::gui
