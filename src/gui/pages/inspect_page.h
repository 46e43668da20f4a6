#pragma once

#include "gui/background_task.h"
#include "gui/pages/card_silence_watch.h"
#include "gui/pages/inspect/window_io.h"
#include "gui/pages/page_base.h"
#include "storage/mounts.h"

#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace quilvorn::gui {

class CProgressPopup;
class HexView;
class PositionSlider;
struct HexRange;

// The Inspect page: one window of the raw medium, 1, 2 or 4 MiB from a whole MiB chosen with
// the slider, in a hex view where the user changes bytes; Commit writes the window back to
// the same place, checked by reading it again. Every transfer opens the drive, moves the window
// in pieces of 512 KiB on a thread of its own under the progress window, and closes the drive;
// the page's buttons wait meanwhile, and a card that stops answering ends it as a failure.
// Failures are lines in the event log.
class CInspectDialog : public PageBase {
    Q_OBJECT
public:
    explicit CInspectDialog(MainWindow& mainWindow, QWidget* parent = nullptr);
    ~CInspectDialog() override;

    CInspectDialog(const CInspectDialog&) = delete;
    CInspectDialog& operator=(const CInspectDialog&) = delete;

    // The size of the medium at drive in MiB, a partial last MiB counted; -1 without a drive.
    // Opens the medium: may wait (polkit, a silent card).
    static int QueryMediumSizeMB(const QString& drive);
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

    // Whether a step that may wait (the size, a transfer) is under way.
    [[nodiscard]] bool isBusy() const { return m_sizeQuery.busy() || m_transfer.busy(); }
    // The silence that stands for a card that stopped answering during a transfer.
    void setCardSilenceLimit(std::chrono::milliseconds limit) { m_silence.setLimit(limit); }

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
    enum class Transfer { None, Read, Commit, Dump };

    void buildControls();
    void OnSliderMoved(int value);
    void OnBufferChanged();
    void OnShowAscii(bool checked);
    void logError(const QString& text) const;
    void setControlsEnabled(bool enabled);
    // A transfer's progress windows, shown over `over` on the window thread through post.
    TransferReport reportTo(const BackgroundTask::Post& post, const char* title, QWidget* over);
    void showProgress(const char* title, const char* text, QWidget* over);
    void endProgress();
    // The page waits for a transfer of kind (the card's watched for silence) until endTransfer.
    std::shared_ptr<TransferGauge> beginTransfer(Transfer kind);
    void endTransfer();
    void onCardSilent(const std::shared_ptr<TransferGauge>& gauge);
    // A read under way no longer answers for the selected drive: it goes unshown.
    void cancelRead();
    void committed(const QString& drive, std::uint64_t base, const WindowIo& io);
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
    Transfer m_kind = Transfer::None;
    std::shared_ptr<TransferGauge> m_gauge; // the running transfer's
    std::unique_ptr<CProgressPopup> m_popup;
    BackgroundTask m_sizeQuery{*this}; // the selected medium's size on its way
    BackgroundTask m_transfer{*this};
    CardSilenceWatch m_silence; // watches the transfers of the card; ends before they go
};

// The tab control's name for the third page.
using InspectPage = CInspectDialog;

} // namespace quilvorn::gui
