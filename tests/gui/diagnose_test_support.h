#pragma once

// Helpers for the Diagnose page's widget tests: the main window on a fixture drive list with a
// scripted prompt, the page, the log, the options file, and answering the page's own dialogs.

#include "engines/options/test_options.h"
#include "gui/busy_flag.h"
#include "gui/main_window.h"
#include "gui/pages/diagnose_page.h"
#include "gui/widgets/event_log.h"
#include "gui_test_support.h"
#include "storage/drive_list.h"
#include "storage/run_tool.h"
#include "support/simulated_media.h"
#include "support/sysfs_tree.h"

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace quilvorn::testing {

// A scripted prompt that also notes how many log lines there were when each box came up, so
// tests can tell what a box followed. A test can answer a box itself, while it is open.
class LogWatchingPrompt : public ScriptedPrompt {
public:
    using Answerer = std::function<std::optional<gui::PromptAnswer>(const gui::PromptRequest&)>;

    gui::PromptAnswer ask(const gui::PromptRequest& request) override {
        logRowsAtBox.push_back(log != nullptr ? log->topLevelItemCount() : -1);
        if (answerFirst) {
            requests.push_back(request);
            if (const auto answer = answerFirst(request)) {
                return *answer;
            }
            requests.pop_back();
        }
        return ScriptedPrompt::ask(request);
    }

    const gui::EventLog* log = nullptr;
    std::vector<int> logRowsAtBox;
    // Asked first with every box: an answer answers it (the box counts as open until then),
    // none leaves the box to the script.
    Answerer answerFirst;
};

// Keeps the window's events going while a box is open, until the box is closed by its owner
// (its closeWhenGone object goes) or timeoutMs have passed; true when it was closed.
inline bool WaitUntilClosed(const gui::PromptRequest& request, int timeoutMs) {
    if (!request.closeWhenGone) {
        return false;
    }
    QPointer<QObject> closer = request.closeWhenGone;
    return QTest::qWaitFor([&closer] { return closer.isNull(); }, timeoutMs);
}

// The Diagnose page's pace in these tests: no pause between the probe's reads nor after a
// cycle. The probe is still waited for as in the program (at most 50 waits of 120 ms).
inline engines::DiagTiming QuickTiming() {
    engines::DiagTiming timing;
    timing.probe.stepDelayMs = 0;
    timing.cyclePauseMs = 0;
    return timing;
}

// The main window on roots with every box answered by script; the Diagnose page is page 0.
struct DiagnoseHarness {
    explicit DiagnoseHarness(const storage::SystemRoots& roots)
        : window(std::make_unique<gui::MainWindow>(roots, &prompt)),
          page(static_cast<gui::CCardDiagDialog*>(window->GetPage(0))) {
        prompt.log = window->eventLog();
        page->setTiming(QuickTiming());
        window->show();
        settle();
    }
    // The pages' messages handled and the drive information arrived.
    void settle() const { QVERIFY(WaitForDriveInfo(*page)); }
    ~DiagnoseHarness() {
        window.reset();
        gui::g_bBusy = 0;
    }
    DiagnoseHarness(const DiagnoseHarness&) = delete;
    DiagnoseHarness& operator=(const DiagnoseHarness&) = delete;

    QStringList log() const { return LogLines(*window->eventLog()); }
    int kindOf(int row) const {
        return window->eventLog()->topLevelItem(row)->data(0, gui::EventLog::KindRole).toInt();
    }
    // The log from the first line equal to first on (empty when there is none).
    QStringList logFrom(const QString& first) const {
        const QStringList all = log();
        const int at = all.indexOf(first);
        return at < 0 ? QStringList() : all.mid(at);
    }
    QStringList boxTexts() const {
        QStringList texts;
        for (const auto& request : prompt.requests) {
            texts << request.text;
        }
        return texts;
    }
    // Waits until a start is over: the worker runs, or the start gave up. Start and Q-Test
    // return while the page waits for the size probe.
    bool waitStarted(int timeoutMs = 30000) const {
        return QTest::qWaitFor([this] { return !page->isStarting(); }, timeoutMs);
    }
    // Waits until the page is idle again after a start and its run.
    bool waitIdle(int timeoutMs = 60000) const {
        return QTest::qWaitFor(
            [this] { return !page->isStarting() && !page->isRunning() && !page->isPartitioning(); },
            timeoutMs);
    }

    LogWatchingPrompt prompt;
    std::unique_ptr<gui::MainWindow> window;
    gui::CCardDiagDialog* page;
};

// The options file of this test program's configuration directory.
inline std::filesystem::path OptionsFile() {
    return engines::DefaultOptionsPath();
}

inline void WriteOptions(const engines::TestOptions& options) {
    QVERIFY(engines::SaveOptions(options));
}

// Runs the test program in a directory of its own, so that no PATTERNS.TXT lies about.
class ScratchDirectory {
public:
    ScratchDirectory() : m_previous(QDir::currentPath()) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quilvorn-diag-gui-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        QDir::setCurrent(QString::fromStdString(m_path));
    }
    ~ScratchDirectory() {
        QDir::setCurrent(m_previous);
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return m_path; }

private:
    QString m_previous;
    std::string m_path;
};

} // namespace quilvorn::testing

namespace quilvorn::testing {

// An ext4 file system over a loop device, mounted in a directory of its own; unmounted (if
// the test has not) and detached at the end.
class MountedExt4 {
public:
    // reservedPercent: the blocks kept for root, as mkfs.ext4 -m takes it.
    static std::unique_ptr<MountedExt4> create(std::uint64_t sizeBytes, std::string* whyNot,
                                               bool mount = true, int reservedPercent = 5) {
        auto loop = LoopDevice::create(sizeBytes, whyNot);
        if (!loop) {
            return nullptr;
        }
        const auto mkfs = runTool(
            {"mkfs.ext4", "-q", "-F", "-m", std::to_string(reservedPercent), loop->devicePath()});
        if (mkfs.exitCode != 0) {
            *whyNot = "mkfs.ext4 failed: " + mkfs.output;
            return nullptr;
        }
        std::unique_ptr<MountedExt4> fixture(new MountedExt4(std::move(*loop)));
        if (!mount) {
            return fixture;
        }
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quilvorn-diag-mount-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            *whyNot = "mkdtemp failed";
            return nullptr;
        }
        fixture->m_mountPoint = pattern;
        if (::mount(fixture->m_loop.devicePath().c_str(), pattern.c_str(), "ext4", 0, nullptr) !=
            0) {
            *whyNot = std::string("cannot mount ext4: ") + std::strerror(errno);
            return nullptr;
        }
        return fixture;
    }

    ~MountedExt4() {
        if (!m_mountPoint.empty()) {
            ::umount2(m_mountPoint.c_str(), MNT_DETACH);
            std::error_code ec;
            std::filesystem::remove(m_mountPoint, ec);
        }
    }
    MountedExt4(const MountedExt4&) = delete;
    MountedExt4& operator=(const MountedExt4&) = delete;

    const std::string& devicePath() const { return m_loop.devicePath(); }
    const std::filesystem::path& mountPoint() const { return m_mountPoint; }

private:
    explicit MountedExt4(LoopDevice loop) : m_loop(std::move(loop)) {}

    LoopDevice m_loop;
    std::filesystem::path m_mountPoint;
};

} // namespace quilvorn::testing
