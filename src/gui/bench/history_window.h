#pragma once

// The History window: the tests the history keeps, searched by serial, date and verdict, with
// a hint at cards seen before, and the shown tests exported as CSV. The database is asked on
// the history's own thread.

#include "gui/bench/history_worker.h"

#include <QWidget>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace quilvorn::gui {

class Prompt;

class HistoryWindow : public QWidget {
    Q_OBJECT
public:
    enum Column {
        StartedColumn,
        TestColumn,
        VerdictColumn,
        BadSectorsColumn,
        SerialColumn,
        DeviceColumn,
        SlotColumn,
        SeenColumn
    };

    HistoryWindow(Prompt& prompt, HistoryWorker& history, QWidget* parent = nullptr);

    // Asks the history for the tests the fields describe; the table shows them when they come.
    void Search();
    // Writes the shown tests to path as CSV; the status line says how it went.
    void ExportCsv(const QString& path);

    [[nodiscard]] QLineEdit* serialField() const { return m_serial; }
    [[nodiscard]] QLineEdit* fromField() const { return m_from; }
    [[nodiscard]] QLineEdit* toField() const { return m_to; }
    [[nodiscard]] QComboBox* verdictChoice() const { return m_verdict; }
    [[nodiscard]] QTableWidget* table() const { return m_table; }
    [[nodiscard]] QLabel* status() const { return m_status; }
    // Answers the history has given since the window opened (searches and exports).
    [[nodiscard]] int answers() const { return m_answers; }

signals:
    void answered();

private:
    void buildLayout();
    void chooseExportFile();
    void showFound(const std::vector<FoundTest>& found);

    Prompt& m_prompt;
    HistoryWorker& m_history;
    QLineEdit* m_serial = nullptr;
    QLineEdit* m_from = nullptr;
    QLineEdit* m_to = nullptr;
    QComboBox* m_verdict = nullptr;
    QPushButton* m_search = nullptr;
    QPushButton* m_export = nullptr;
    QTableWidget* m_table = nullptr;
    QLabel* m_status = nullptr;
    std::vector<history::TestRecord> m_shown;
    int m_answers = 0;
};

} // namespace quilvorn::gui
