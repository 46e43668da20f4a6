#pragma once

// Helpers for the Inspect page's tests: the main window on a fixture drive list with the page
// shown, the progress windows it opened, and media filled with known bytes.

#include "diagnose_test_support.h"
#include "gui/pages/inspect/position_slider.h"
#include "gui/pages/inspect_page.h"
#include "gui/widgets/drive_combo_box.h"
#include "gui/widgets/hex_view/hex_view.h"
#include "gui/widgets/progress_popup.h"
#include "gui/widgets/tab_control.h"
#include "storage/aligned_buffer.h"
#include "storage/raw_device.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <fcntl.h>
#include <unistd.h>

namespace quilvorn::testing {

// What the progress windows showed: each caption change with the text shown at that moment,
// as "caption | text", and the windows opened.
class ProgressWatcher : public QObject {
public:
    ProgressWatcher() { qApp->installEventFilter(this); }
    ~ProgressWatcher() override { qApp->removeEventFilter(this); }
    ProgressWatcher(const ProgressWatcher&) = delete;
    ProgressWatcher& operator=(const ProgressWatcher&) = delete;

    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* popup = qobject_cast<gui::CProgressPopup*>(watched);
        if (popup == nullptr) {
            return false;
        }
        if (event->type() == QEvent::Show) {
            opened << popup->title();
        } else if (event->type() == QEvent::WindowTitleChange &&
                   popup->windowTitle() != popup->title()) {
            const auto* text = popup->findChild<QLabel*>();
            captions << popup->windowTitle() + " | " + (text != nullptr ? text->text() : QString());
        }
        return false;
    }
    void clear() {
        opened.clear();
        captions.clear();
    }

    QStringList opened;
    QStringList captions;
};

// The captions a window of pieces shows after its first (0 %, the plain title).
inline QStringList Captions(const QString& title, const QString& text, int pieces) {
    QStringList out;
    for (int i = 1; i < pieces; ++i) {
        out << QStringLiteral("%1 [%2%] | %3").arg(title).arg(i * 100 / pieces).arg(text);
    }
    return out;
}

// The main window on roots, every box answered by script; the Inspect page is page 2.
struct InspectHarness {
    explicit InspectHarness(const storage::SystemRoots& roots)
        : window(std::make_unique<gui::MainWindow>(roots, &prompt)),
          page(static_cast<gui::CInspectDialog*>(window->GetPage(2))) {
        prompt.log = window->eventLog();
        window->show();
        settle();
    }
    ~InspectHarness() { window.reset(); }
    InspectHarness(const InspectHarness&) = delete;
    InspectHarness& operator=(const InspectHarness&) = delete;

    // The pages' messages handled and the page's steps off the window thread ended.
    void settle() const {
        QCoreApplication::processEvents();
        QVERIFY(QTest::qWaitFor([this] { return !page->isBusy(); }, 20000));
    }
    // Shows the page, which reads its window.
    void showPage() {
        window->tabControl()->setCurrentIndex(2);
        settle();
    }
    // The slider moved to positionMB by the user and let go.
    void moveTo(int positionMB) {
        page->positionSlider()->setValue(positionMB);
        emit page->positionSlider()->trackEnded();
        settle();
    }
    void selectLength(int index) {
        page->bufferList()->setCurrentIndex(index);
        settle();
    }
    void selectDrive(int index) {
        window->driveComboBox()->setCurrentIndex(index);
        settle();
    }

    QStringList log() const { return LogLines(*window->eventLog()); }
    // The error lines from row on.
    QStringList errorsFrom(int row) const {
        QStringList lines;
        const gui::EventLog& events = *window->eventLog();
        for (int i = row; i < events.topLevelItemCount(); ++i) {
            if (events.topLevelItem(i)->data(0, gui::EventLog::KindRole).toInt() ==
                gui::EVENT_ERROR) {
                lines << events.topLevelItem(i)->text(1);
            }
        }
        return lines;
    }
    int logRows() const { return window->eventLog()->topLevelItemCount(); }

    std::vector<std::uint8_t> viewBytes(std::size_t from, std::size_t count) const {
        const auto bytes = page->hexView()->model().bytes();
        return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
                bytes.begin() + static_cast<std::ptrdiff_t>(from + count)};
    }

    LogWatchingPrompt prompt;
    std::unique_ptr<gui::MainWindow> window;
    gui::CInspectDialog* page;
};

// length bytes of a pattern that differs from offset to offset and from seed to seed.
inline std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 7 + seed + i / 251) & 0xFF);
    }
    return bytes;
}

// Writes bytes to the device at offset, unbuffered.
inline bool WriteMedium(const std::string& device, std::uint64_t offset,
                        const std::vector<std::uint8_t>& bytes) {
    auto raw = storage::RawDevice::open(device, storage::AccessMode::ReadWrite);
    if (!raw) {
        return false;
    }
    storage::AlignedBuffer buffer(bytes.size());
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    const auto written = raw->writeAt(offset, buffer.span());
    return written && *written == bytes.size();
}

// What a file (the backing file of a loop device) holds at offset, read outside the program.
inline std::vector<std::uint8_t> ReadFileAt(const std::filesystem::path& file, std::uint64_t offset,
                                            std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    storage::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::pread(fd.get(), bytes.data(), length, static_cast<off_t>(offset)) !=
                   static_cast<ssize_t>(length)) {
        bytes.clear();
    }
    return bytes;
}

} // namespace quilvorn::testing
