/*
 * Builds a window of search fields over a table and fills the table from answers that arrive later
 * from a HistoryWorker. Search packs the fields into a query and returns without waiting; when the
 * answer comes, showFound keeps the records in m_shown and draws one row for each. ExportCsv sends
 * m_shown, not the text of the cells, so a file holds the records of the last successful search
 * whatever the fields say by then. Answers to searches and exports, failures included, raise
 * m_answers and emit answered().
 */
#include "gui/bench/history_window.h"

#include "engines/bench/bench_result.h"
#include "gui/prompt/prompt.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace quilvorn::gui {

namespace {

// The order here is the order of the choices in the verdict box, after "Any".
constexpr engines::BenchVerdict kVerdicts[] = {
    engines::BenchVerdict::Passed,  engines::BenchVerdict::Fake,    engines::BenchVerdict::Bad,
    engines::BenchVerdict::Failed,  engines::BenchVerdict::Removed, engines::BenchVerdict::Silent,
    engines::BenchVerdict::Stopped,
};

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

// The layout must exist before Search, which reads the fields. They are still empty then, so the
// window opens with a query that names no serial, date or verdict.
HistoryWindow::HistoryWindow(Prompt& prompt, HistoryWorker& history, QWidget* parent)
    : QWidget(parent, Qt::Window), m_prompt(prompt), m_history(history) {
    setWindowTitle(QStringLiteral("Quilvorn History"));
    buildLayout();
    Search();
}

void HistoryWindow::buildLayout() {
    m_serial = new QLineEdit(this);
    m_from = new QLineEdit(this);
    m_from->setPlaceholderText(QStringLiteral("YYYY-MM-DD"));
    m_to = new QLineEdit(this);
    m_to->setPlaceholderText(QStringLiteral("YYYY-MM-DD"));
    m_verdict = new QComboBox(this);
    // "Any" carries an empty string, which Search sends as the verdict. As the first item added it
    // is also the current one at the start.
    m_verdict->addItem(QStringLiteral("Any"), QString());
    for (const auto verdict : kVerdicts) {
        // The box shows the verdict's text but keeps its name as item data. Search sends the name,
        // so the two can differ.
        m_verdict->addItem(text(engines::BenchVerdictText(verdict)),
                           QString::fromLatin1(engines::BenchVerdictName(verdict)));
    }
    m_search = new QPushButton(QStringLiteral("&Search"), this);
    m_export = new QPushButton(QStringLiteral("&Export CSV..."), this);
    // The eight columns must agree with the Column enum, the header labels below and the cells
    // built in showFound.
    m_table = new QTableWidget(0, 8, this);
    m_table->setHorizontalHeaderLabels({QStringLiteral("Started (UTC)"), QStringLiteral("Test"),
                                        QStringLiteral("Verdict"), QStringLiteral("Bad sectors"),
                                        QStringLiteral("Serial"), QStringLiteral("Device"),
                                        QStringLiteral("Slot"), QStringLiteral("Seen before")});
    // An edited cell would not reach m_shown, and so would be missing from an export.
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->verticalHeader()->setVisible(false);
    m_status = new QLabel(this);

    auto* filters = new QHBoxLayout;
    auto* form = new QFormLayout;
    // addRow makes the field the buddy of its label, so the marked letter moves the focus there.
    // The letters R, V, F, B, S and E must stay distinct within the window.
    form->addRow(QStringLiteral("Se&rial:"), m_serial);
    form->addRow(QStringLiteral("&Verdict:"), m_verdict);
    auto* dates = new QFormLayout;
    dates->addRow(QStringLiteral("&From:"), m_from);
    dates->addRow(QStringLiteral("&Before:"), m_to);
    filters->addLayout(form, 1);
    filters->addLayout(dates, 1);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(m_search);
    buttons->addWidget(m_export);
    filters->addLayout(buttons);
    auto* outer = new QVBoxLayout(this);
    outer->addLayout(filters);
    outer->addWidget(m_table, 1);
    outer->addWidget(m_status);
    resize(900, 420);

    connect(m_search, &QPushButton::clicked, this, &HistoryWindow::Search);
    connect(m_serial, &QLineEdit::returnPressed, this, &HistoryWindow::Search);
    connect(m_export, &QPushButton::clicked, this, &HistoryWindow::chooseExportFile);
}

void HistoryWindow::Search() {
    history::HistoryQuery query;
    query.serial = m_serial->text().trimmed().toStdString();
    query.from = m_from->text().trimmed().toStdString();
    query.to = m_to->text().trimmed().toStdString();
    query.verdict = m_verdict->currentData().toString().toStdString();
    m_status->setText(QStringLiteral("Searching..."));
    // The window is passed as the context, so the worker drops the answer if the window has gone,
    // and the captured this is not used then.
    m_history.find(query, this,
                   [this](const tl::expected<std::vector<FoundTest>, std::string>& found) {
                       ++m_answers;
                       if (found) {
                           showFound(*found);
                       } else {
                           // A failed search leaves the table and m_shown as they were, so the
                           // earlier rows can still be exported.
                           m_status->setText(text(found.error()));
                       }
                       // Emitted last, so that a receiver finds the count, the table and the
                       // status already up to date.
                       emit answered();
                   });
}

void HistoryWindow::showFound(const std::vector<FoundTest>& found) {
    // m_shown and the table are refilled together: record i belongs to row i.
    m_shown.clear();
    // The rows must exist before setItem can fill them. A smaller count also removes the surplus
    // rows of the search before.
    m_table->setRowCount(static_cast<int>(found.size()));
    for (int row = 0; row < static_cast<int>(found.size()); ++row) {
        const auto& t = found[row].test;
        m_shown.push_back(t);
        // The position in this array is the column number, so the order must follow the Column
        // enum up to SeenColumn.
        const QString cells[] = {
            text(t.startedAt), text(t.operation), text(t.verdict), QString::number(t.badSectors),
            text(t.serial),    text(t.device),    text(t.slot),    text(found[row].seenBefore)};
        for (int column = 0; column <= SeenColumn; ++column) {
            auto* item = new QTableWidgetItem(cells[column]); // owned by the table
            m_table->setItem(row, column, item);
        }
    }
    m_status->setText(QStringLiteral("%1 tests.").arg(found.size()));
}

void HistoryWindow::chooseExportFile() {
    SaveFileRequest request;
    request.owner = this;
    request.filters = {QStringLiteral("CSV files (*.csv)")};
    request.defaultSuffix = QStringLiteral("csv");
    request.fileName = QStringLiteral("quilvorn-history.csv");
    const QString path = m_prompt.askSaveFile(request);
    // With an empty path no export starts, and the status line stays as it is.
    if (!path.isEmpty()) {
        ExportCsv(path);
    }
}

void HistoryWindow::ExportCsv(const QString& path) {
    // The worker takes the records by value, so a search answered while the file is being written
    // does not change what is exported.
    m_history.exportCsv(
        m_shown, path.toStdString(), this,
        [this, path](const tl::expected<std::size_t, std::string>& written) {
            ++m_answers;
            // The path is filled in last, so a "%1" inside a file name is not taken for a
            // placeholder.
            m_status->setText(
                written ? QStringLiteral("%1 tests written to %2.").arg(*written).arg(path)
                        : text(written.error()));
            emit answered();
        });
}

} // namespace quilvorn::gui
