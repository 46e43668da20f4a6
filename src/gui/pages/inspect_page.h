#pragma once

#include "gui/pages/page_base.h"
#include "storage/mounts.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace quilvorn::storage {
class BlockDevice;
}

namespace quilvorn::gui {

class HexView;
class PositionSlider;
struct HexRange;

// The Inspect page: one window of the raw medium, 1, 2 or 4 MiB from a whole MiB chosen with
// the slider, in a hex view where the user changes bytes; Commit writes the window back to
// the same place, checked by reading it again. Every transfer opens the drive, moves the window
// in pieces of 512 KiB on a thread of its own under the progress window, and closes the drive;
// the user's input waits meanwhile. Failures are lines in the event log.
class CInspectDialog : public PageBase {
    Q_OBJECT
public:
    explicit CInspectDialog(MainWindow& mainWindow, QWidget* parent = nullptr);
    ~CInspectDialog() override;

    CInspectDialog(const CInspectDialog&) = delete;
    CInspectDialog& operator=(const CInspectDialog&) = delete;

    // The size of the selected medium in MiB, a partial last MiB counted; -1 without a drive.
    [[nodiscard]] int QueryMediumSizeMB() const;
    // The position label and the slider's range and state.
    void UpdatePositionDisplay();
    // Reads the window at the slider's position with the list's length into the view.
    void ReadWindow();
    // Commit: the question (naming the file systems to unmount), then WriteWindow.
    void OnCommit();
    void OnReload() { ReadWindow(); }
    // Writes the view's bytes back where they were read and checks them; mounted file systems
    // of the medium are unmounted first.
    void WriteWindow();
    // "Copy To File..." of the view's context menu: the selection into a file the user chooses.
    void OnCopyToFile();
    // The "Copy To File..." button: the selection, or with none the whole window.
    void OnCopyButton();

    [[nodiscard]] int positionMB() const { return m_nPositionMB; }
    [[nodiscard]] int mediumSizeMB() const { return m_nMediumSizeMB; }
    // The window base in bytes: the position times 1 MiB.
    [[nodiscard]] std::uint64_t windowBase() const;
    [[nodiscard]] std::uint64_t windowLength() const;
    // The list's length, cut where the medium at drive ends; 0 when the window starts past it.
    [[nodiscard]] std::uint64_t windowLengthOn(const QString& drive) const;

    [[nodiscard]] PositionSlider* positionSlider() const { return m_slider; }
    [[nodiscard]] QComboBox* bufferList() const { return m_buffer; }
    [[nodiscard]] QLabel* positionLabel() const { return m_position; }
    [[nodiscard]] HexView* hexView() const { return m_view; }
    [[nodiscard]] QCheckBox* asciiBox() const { return m_ascii; }
    [[nodiscard]] QPushButton* commitButton() const { return m_commit; }
    [[nodiscard]] QPushButton* reloadButton() const { return m_reload; }
    [[nodiscard]] QAction* copyToFileAction() const { return m_copyToFile; }
    [[nodiscard]] QPushButton* copyToFileButton() const { return m_copyButton; }

    // Uncommitted edits in the view: asks whether to drop them.
    bool releaseDrive() override;

protected:
    void onDriveChanged() override;
    void onPageShown() override;

private:
    // Where the view's bytes were read (or written and read back).
    struct WindowSource {
        QString drive;
        std::uint64_t base = 0;
        std::uint64_t length = 0;
        bool operator==(const WindowSource&) const = default;
    };
    // Counts a flow for its length; a drive change or showing of the page that arrives while
    // one runs is handled when it ends.
    class FlowScope;

    void buildControls();
    void OnSliderMoved(int value);
    void OnBufferChanged();
    void OnShowAscii(bool checked);
    void logError(const QString& text) const;
    // "Empty drive.", or why the selected drive may not be opened.
    void logEmptyDrive();
    // Moves the window between device and buffer under a progress window with text; false
    // when a piece failed.
    bool transferWindow(storage::BlockDevice& device, std::uint64_t base,
                        std::span<std::byte> buffer, bool write, const char* text);
    bool unmountMedium(const QString& drive);
    void copyToFile(const HexRange& selected);

    // Controls.
    PositionSlider* m_slider = nullptr;
    QComboBox* m_buffer = nullptr;
    QLabel* m_position = nullptr;
    HexView* m_view = nullptr;
    QCheckBox* m_ascii = nullptr;
    QPushButton* m_commit = nullptr;
    QPushButton* m_reload = nullptr;
    QAction* m_copyToFile = nullptr;
    QPushButton* m_copyButton = nullptr;

    // Page state.
    int m_nBufferIndex = 0;
    int m_nMediumSizeMB = 0;
    int m_nPositionMB = 0;
    std::optional<WindowSource> m_viewSource;
    int m_flowDepth = 0;
    bool m_driveChangePending = false;
    bool m_readPending = false;
};

// The tab control's name for the third page.
using InspectPage = CInspectDialog;

} // namespace quilvorn::gui
