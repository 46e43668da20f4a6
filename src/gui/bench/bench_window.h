#pragma once

// The Bench window: one row per slot (each removable drive), the capacity check or the stamped
// diagnosis on many cards at once, each on a worker of its own, every finished card kept in
// the history. The cards' lines and ends are taken from the bench's queue on the window's
// thread by a timer; the history is written on its own thread.

#include "engines/bench/bench_card.h"
#include "engines/bench/bench_event_queue.h"
#include "storage/card_identity.h"
#include "storage/drive_list.h"

#include <QWidget>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QPushButton;
class QSocketNotifier;
class QTableWidget;
class QTableWidgetItem;
class QTimer;

namespace quilvorn::storage {
class DriveWatch;
}

namespace quilvorn::gui {

class HistoryWorker;
class Prompt;

class BenchWindow : public QWidget {
    Q_OBJECT
public:
    enum Column {
        SlotColumn,
        NameColumn, // the name the user gives the slot (F2 or a click on the selected cell)
        CardColumn,
        TestColumn,
        ProgressColumn,
        RateColumn,
        VerdictColumn
    };

    // journals: where the capacity check keeps what it overwrites until it puts it back.
    BenchWindow(storage::SystemRoots roots, Prompt& prompt, HistoryWorker& history,
                std::filesystem::path journals, QWidget* parent = nullptr);
    ~BenchWindow() override; // stops the cards still running and waits for them

    // The slots' rows, in the table's order.
    [[nodiscard]] int rowCount() const;
    [[nodiscard]] int rowOf(const std::string& device) const;
    // Starts the selected rows after one question naming every card it will erase.
    void StartSelected();
    void StopSelected();
    void StopAll();
    [[nodiscard]] bool running() const;
    // The row's log lines and its result, as its double-click shows them.
    [[nodiscard]] QString RowDetails(int row) const;
    // Finished cards whose record the history has stored (or refused, said in the row's log).
    [[nodiscard]] int recordsSettled() const { return m_recordsSettled; }

    [[nodiscard]] QTableWidget* table() const { return m_table; }
    [[nodiscard]] QComboBox* testChoice() const { return m_test; }
    [[nodiscard]] QCheckBox* autoStart() const { return m_autoStart; }

private:
    struct Slot {
        storage::DriveEntry drive;
        std::optional<storage::CardIdentity> identity; // read when the card's test starts
        std::unique_ptr<engines::BenchCard> card;
        std::optional<engines::BenchCardResult> result;
        std::vector<std::string> lines;
        std::string seenBefore;
        engines::BenchTest test = engines::BenchTest::FakeCheck;
    };

    void buildLayout();
    void followDrives();
    void addOrUpdate(const storage::DriveEntry& drive);
    void onAutoStartToggled(bool on);
    bool ask(const std::vector<int>& rows, bool watching);
    void start(int row);
    void pump();
    void showRow(int row);
    void showDetails(int row);
    void addLine(int row, const std::string& text);
    [[nodiscard]] engines::BenchTest chosenTest() const;
    // Where the slot is (its port path, else the drive's name), and the name given to it.
    static std::string placeOf(const Slot& slot);
    [[nodiscard]] QString nameOf(const Slot& slot) const;
    void onItemChanged(QTableWidgetItem* item);

    const storage::SystemRoots m_roots;
    Prompt& m_prompt;
    HistoryWorker& m_history;
    const std::filesystem::path m_journals;
    QTableWidget* m_table = nullptr;
    QComboBox* m_test = nullptr;
    QCheckBox* m_autoStart = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_stop = nullptr;
    QPushButton* m_stopAll = nullptr;
    QTimer* m_timer = nullptr;
    engines::BenchEventQueue m_events;
    std::vector<std::unique_ptr<Slot>> m_slots; // a row each; the cards hold their row's index
    std::unique_ptr<storage::DriveWatch> m_watch;
    bool m_showing = false; // showRow writes the cells: no edit of the user's
    QSocketNotifier* m_watchNotifier = nullptr;
    // The slots the user agreed to have erased as cards arrive, asked once per program start.
    std::optional<std::set<std::string>> m_autoSlots;
    int m_recordsSettled = 0;
};

} // namespace quilvorn::gui
