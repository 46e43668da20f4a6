// The background task: work on a thread of its own, its reports and completion as queued calls
// on the owner's thread, abandoned or superseded work never completing, and a task destroyed
// while its work runs.

#include "gui/background_task.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

using quilvorn::gui::BackgroundTask;

class BackgroundTaskTest : public QObject {
    Q_OBJECT

private slots:
    void reportsAndCompletionComeQueuedOnTheOwnersThread() {
        QObject owner;
        BackgroundTask task(owner);
        std::promise<void> go;
        auto release = go.get_future().share();
        QStringList seen;
        QThread* workThread = nullptr;
        QThread* doneThread = nullptr;
        task.startReporting<int>(
            [release, &workThread, &seen](const BackgroundTask::Post& post) {
                workThread = QThread::currentThread();
                release.wait();
                for (int i = 1; i <= 3; ++i) {
                    post([&seen, i] { seen << QStringLiteral("report %1").arg(i); });
                }
                return 42;
            },
            [&](int result) {
                doneThread = QThread::currentThread();
                seen << QString::number(result);
            });
        QVERIFY(task.busy());
        go.set_value();
        // Nothing runs on the owner's thread until it is back in its event loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        QVERIFY(seen.isEmpty());
        QVERIFY(task.busy());
        QVERIFY(QTest::qWaitFor([&] { return !task.busy(); }, 5000));
        QCOMPARE(seen, QStringList({"report 1", "report 2", "report 3", "42"}));
        QVERIFY(workThread != QThread::currentThread());
        QCOMPARE(doneThread, QThread::currentThread());
    }

    // Work that is abandoned, or superseded by a later start, neither reports nor completes.
    void abandonedOrSupersededWorkNeverCompletes_data() {
        QTest::addColumn<bool>("superseded");
        QTest::newRow("abandoned") << false;
        QTest::newRow("superseded") << true;
    }
    void abandonedOrSupersededWorkNeverCompletes() {
        QFETCH(bool, superseded);
        QObject owner;
        BackgroundTask task(owner);
        std::promise<void> go;
        auto release = go.get_future().share();
        int reports = 0;
        QStringList done;
        task.startReporting<QString>(
            [release, &reports](const BackgroundTask::Post& post) {
                release.wait();
                post([&reports] { ++reports; });
                return QStringLiteral("first");
            },
            [&](QString result) { done << result; });
        if (superseded) {
            task.start<QString>([] { return QStringLiteral("second"); },
                                [&](QString result) { done << result; });
        } else {
            task.abandon();
            QVERIFY(!task.busy());
        }
        go.set_value();
        QVERIFY(QTest::qWaitFor([&] { return !task.busy(); }, 5000));
        QTest::qWait(100); // the first work's calls, had they been let through
        QCOMPARE(reports, 0);
        QCOMPARE(done, superseded ? QStringList{"second"} : QStringList{});
    }

    // Destroyed while its work runs, the task waits for the work; its completion never comes.
    void aTaskGoneBeforeItsWorkWaitsAndDropsTheCompletion() {
        QObject owner;
        std::atomic<bool> finished{false};
        bool completed = false;
        {
            BackgroundTask task(owner);
            task.start<int>(
                [&finished] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    finished = true;
                    return 1;
                },
                [&completed](int) { completed = true; });
        }
        QVERIFY(finished.load());
        QTest::qWait(100);
        QVERIFY(!completed);
    }
};

QTEST_GUILESS_MAIN(BackgroundTaskTest)
#include "background_task_test.moc"
