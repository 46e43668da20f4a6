#pragma once

#include "gui/prompt/prompt.h"
#include "gui/widgets/event_log.h"
#include "gui/widgets/tab_control.h"
#include "storage/drive_list.h"
#include "storage/drive_watch.h"

#include <QDialog>
#include <array>
#include <memory>
#include <optional>

class QAction;
class QPushButton;
class QSocketNotifier;

namespace quilvorn::gui {

class BenchWindow;
class CPictureButton;
class HistoryWindow;
class HistoryWorker;
class DriveComboBox;
class HelpWindow;
class CardDetailsDialog;
class PageBase;
class TabControl;

// The main window: the drive selector with Refresh, the tab control with the three pages and
// the event log. It owns the answers to which drive is chosen and whether a job runs, and it
// refuses to close while one does. Pages reach it through PageBase::mainWindow(); a dialog
// through its parents.
class MainWindow : public QDialog {
    Q_OBJECT
public:
    // roots: where the drive list is read (tests point it at a fixture tree). prompt: the
    // message boxes; none means real QMessageBoxes. The window logs its start and fills the
    // drive list before the constructor returns; the pages' first events are posted.
    explicit MainWindow(storage::SystemRoots roots = {}, Prompt* prompt = nullptr,
                        QWidget* parent = nullptr);
    ~MainWindow() override;

    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Appends a line to the event log, scrolled into view. User-interface thread only.
    void AddEvent(const QString& text, EventKind kind);
    // Save Log... of the event log: the whole log into a text file the user names.
    void SaveLog();
    // Sets g_bBusy and disables (busy) or enables the drive selector and Refresh. Changes of
    // the drives seen during a job are taken into the list when it ends.
    void SetBusy(bool busy);
    // The selected drive's device path, for example /dev/sdb, or an empty text.
    [[nodiscard]] QString GetSelectedDrive() const;
    // The page with that index (0 Diagnose, 1 Speed, 2 Inspect, 3 Promise), or none.
    [[nodiscard]] PageBase* GetPage(int index) const;
    [[nodiscard]] QWidget* GetPageWindow(int index) const;

    // A box with its own caption, owned by owner (the main window when none).
    PromptAnswer MessageBox(const QString& text, const QString& caption, PromptIcon icon,
                            PromptButtons buttons = PromptButtons::Ok, QWidget* owner = nullptr);
    // A framework box: the program's base name as caption and, unless an icon is named, the
    // exclamation mark (question mark for Yes/No).
    PromptAnswer FrameworkBox(const QString& text, PromptButtons buttons = PromptButtons::Ok,
                              std::optional<PromptIcon> icon = std::nullopt);
    // A framework box's request, for a caller that sets more of it (its default button).
    PromptRequest FrameworkRequest(const QString& text, PromptButtons buttons = PromptButtons::Ok,
                                   std::optional<PromptIcon> icon = std::nullopt);
    [[nodiscard]] Prompt& prompt() const { return *m_prompt; }

    [[nodiscard]] const storage::SystemRoots& systemRoots() const { return m_roots; }

    // The Refresh command: refill the list in the current mode, keep the chosen drive selected
    // while it is listed (else select the first), log and tell the pages. Nothing happens when
    // a page keeps the drive (unsaved edits the user does not drop).
    void Refresh();
    // The hidden mode button: switch between logical and physical listing.
    void SwitchMode();
    // Takes what the drive watch has seen into the list: logs each arrival and removal and
    // refills the list, the chosen drive kept while it is there. Called when udev has news.
    void FollowDrives();
    void ShowAbout();
    // Card Details for the chosen drive, over the window until closed (not waited for).
    CardDetailsDialog* ShowCardDetails();
    // The help page in the program's help window (Help on the Diagnose page, Help in the menu).
    void ShowHelp();
    // The Bench and History windows from the Bench menu: made once, raised after.
    BenchWindow* ShowBench();
    HistoryWindow* ShowHistory();

    [[nodiscard]] EventLog* eventLog() const { return m_log; }
    [[nodiscard]] DriveComboBox* driveComboBox() const { return m_drives; }
    [[nodiscard]] CPictureButton* refreshButton() const { return m_refresh; }
    [[nodiscard]] QPushButton* detailsButton() const { return m_details; }
    [[nodiscard]] QPushButton* modeButton() const { return m_mode; }
    [[nodiscard]] TabControl* tabControl() const { return m_tabs; }
    [[nodiscard]] QAction* helpAction() const { return m_helpAction; }
    // None until help was first asked for.
    [[nodiscard]] HelpWindow* helpWindow() const { return m_help; }

public slots:
    // The close box and the Diagnose page's Exit: both run the close guard first.
    void accept() override;
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool closeAllowed();
    void buildLayout();
    void fitToScreen();
    // The user chose another entry: the pages are asked to let the old drive go first.
    void onDriveSelected();
    bool pagesReleaseDrive();
    // Refills the list in the current mode and selects the chosen drive while it is listed,
    // else the first; returns the number of drives.
    int refillDrives();
    void setSelected(std::optional<storage::DriveEntry> entry);
    void startDriveWatch();
    void applyDriveChanges();

    storage::SystemRoots m_roots;
    std::unique_ptr<Prompt> m_ownPrompt;
    Prompt* m_prompt = nullptr;
    EventLog* m_log = nullptr;
    TabControl* m_tabs = nullptr;
    // Diagnose, Speed, Inspect, Promise: children of m_tabs
    std::array<PageBase*, TabControl::kPageCount> m_pages{};
    CPictureButton* m_refresh = nullptr;
    DriveComboBox* m_drives = nullptr;
    QPushButton* m_mode = nullptr;
    QPushButton* m_details = nullptr;
    QAction* m_helpAction = nullptr;
    HelpWindow* m_help = nullptr;
    // The bench's history, on a thread of its own; made with the first Bench or History window.
    std::unique_ptr<HistoryWorker> m_history;
    BenchWindow* m_bench = nullptr;
    HistoryWindow* m_historyWindow = nullptr;
    // The drive the pages work on, by device and identity.
    std::optional<storage::DriveEntry> m_selected;
    // Follows cards and readers as they come and go; none where udev cannot be heard.
    std::optional<storage::DriveWatch> m_watch;
    QSocketNotifier* m_watchNotifier = nullptr;
    // Drives changed while a job held the list.
    bool m_drivesChanged = false;
};

} // namespace quilvorn::gui
