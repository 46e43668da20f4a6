/*
 * Tests many cards at once and shows each drive as a table row. The constructor lists the drives
 * and sets up the watch and the timer; start gives a row a BenchCard that reports into m_events,
 * and pump drains that queue, stores the results and passes them to the history. The row number,
 * the index in m_slots and the index in an event are one and the same, which holds because rows
 * are only appended here. Cell contents are written by showRow alone, from the row's Slot.
 */
#include "gui/bench/bench_window.h"

#include "gui/app_profile.h"
#include "gui/bench/history_worker.h"
#include "gui/prompt/prompt.h"
#include "history/bench_record.h"
#include "history/card_key.h"
#include "quilvorn_version.h"
#include "results/bench_result_json.h"
#include "storage/card_identity_text.h"
#include "storage/drive_watch.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QSocketNotifier>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace quilvorn::gui {

namespace {

constexpr const char* kProgram = "quilvorn " QUILVORN_VERSION;
// The index follows the order of the addItem calls in buildLayout, as does the 1 in chosenTest; a
// change of order has to reach all three.
constexpr int kClassCheckItem = 2; // shown greyed: the bench does not run it yet

// Green is for a pass, red for a card found wanting, grey for a test without an outcome, and the
// rest share the amber at the end. There is no default label, so a compiler can warn when a new
// verdict is not handled.
QColor verdictColour(engines::BenchVerdict verdict) {
    switch (verdict) {
    case engines::BenchVerdict::Passed:
        return QColor(0, 128, 0);
    case engines::BenchVerdict::Fake:
    case engines::BenchVerdict::Bad:
        return QColor(192, 0, 0);
    case engines::BenchVerdict::Stopped:
    case engines::BenchVerdict::NotStarted:
        return QColor(96, 96, 96);
    case engines::BenchVerdict::Failed:
    case engines::BenchVerdict::Removed:
    case engines::BenchVerdict::Silent:
        break;
    }
    return QColor(176, 96, 0);
}

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

// Creates the cell on first use and afterwards writes only a text that differs, which spares the
// table a change signal and a repaint for every row redrawn on a tick.
void setCell(QTableWidget* table, int row, int column, const QString& value) {
    auto* item = table->item(row, column);
    if (!item) {
        item = new QTableWidgetItem; // owned by the table
        // Items are editable by default; showRow gives the flag back to the name cell alone.
        item->setFlags(item->flags() & ~Qt::ItemIsEditable);
        table->setItem(row, column, item);
    }
    if (item->text() != value) {
        item->setText(value);
    }
}

} // namespace

BenchWindow::BenchWindow(storage::SystemRoots roots, Prompt& prompt, HistoryWorker& history,
                         std::filesystem::path journals, QWidget* parent)
    : QWidget(parent, Qt::Window), m_roots(std::move(roots)), m_prompt(prompt), m_history(history),
      m_journals(std::move(journals)) {
    setWindowTitle(QStringLiteral("Quilvorn Bench"));
    // The widgets have to exist first: addOrUpdate inserts into m_table, and showRow reads m_test.
    buildLayout();
    for (const auto& drive : storage::FillDriveList(true, m_roots)) {
        addOrUpdate(drive);
    }
    // Without a watch the window still works with the drives listed above, but cards put in later
    // go unnoticed.
    if (auto watch = storage::DriveWatch::start(m_roots)) {
        m_watch = std::make_unique<storage::DriveWatch>(std::move(*watch));
        m_watchNotifier = new QSocketNotifier(m_watch->fd(), QSocketNotifier::Read, this);
        connect(m_watchNotifier, &QSocketNotifier::activated, this, &BenchWindow::followDrives);
    }
    m_timer = new QTimer(this);
    // At 200 ms the table is refreshed at most five times a second, however many lines the cards
    // queue in between.
    m_timer->setInterval(200);
    connect(m_timer, &QTimer::timeout, this, &BenchWindow::pump);
    m_timer->start();
}

// Every card is told to stop before the first one is destroyed, so they wind down side by side
// instead of one after another. m_slots is declared after m_events and is therefore destroyed
// before it, which keeps the queue alive until the workers have ended.
BenchWindow::~BenchWindow() {
    for (auto& slot : m_slots) {
        if (slot->card) {
            slot->card->stop();
        }
    }
    // Each card's destructor waits for its worker; what they said last is no one's to show.
}

void BenchWindow::buildLayout() {
    m_test = new QComboBox(this);
    m_test->addItem(text(engines::BenchTestTitle(engines::BenchTest::FakeCheck)));
    m_test->addItem(text(engines::BenchTestTitle(engines::BenchTest::Diagnose)));
    m_test->addItem(QStringLiteral("class check"));
    if (auto* model = qobject_cast<QStandardItemModel*>(m_test->model())) {
        // chosenTest has no case for this item and would take it for the fake check, so it must
        // not be selectable.
        model->item(kClassCheckItem)->setEnabled(false);
    }
    m_autoStart = new QCheckBox(QStringLiteral("Start when a card is put in"), this);
    m_start = new QPushButton(QStringLiteral("&Start"), this);
    m_stop = new QPushButton(QStringLiteral("S&top"), this);
    m_stopAll = new QPushButton(QStringLiteral("Stop &all"), this);

    m_table = new QTableWidget(0, 7, this);
    m_table->setHorizontalHeaderLabels({QStringLiteral("Slot"), QStringLiteral("Name"),
                                        QStringLiteral("Card"), QStringLiteral("Test"),
                                        QStringLiteral("Progress"), QStringLiteral("MB/s"),
                                        QStringLiteral("Verdict")});
    // A double-click opens the row's details; the name is edited with F2 or a second click.
    m_table->setEditTriggers(QAbstractItemView::EditKeyPressed |
                             QAbstractItemView::SelectedClicked);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->verticalHeader()->setVisible(false);

    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("Test:"), this));
    top->addWidget(m_test, 1);
    top->addWidget(m_autoStart);
    top->addWidget(m_start);
    top->addWidget(m_stop);
    top->addWidget(m_stopAll);
    auto* outer = new QVBoxLayout(this);
    outer->addLayout(top);
    outer->addWidget(m_table, 1);
    resize(900, 360);

    connect(m_start, &QPushButton::clicked, this, &BenchWindow::StartSelected);
    connect(m_stop, &QPushButton::clicked, this, &BenchWindow::StopSelected);
    connect(m_stopAll, &QPushButton::clicked, this, &BenchWindow::StopAll);
    connect(m_autoStart, &QCheckBox::toggled, this, &BenchWindow::onAutoStartToggled);
    // Rows not yet started show the chosen test in their Test column and need a redraw; started
    // rows keep the test they were given.
    connect(m_test, &QComboBox::currentIndexChanged, this, [this] {
        for (int row = 0; row < rowCount(); ++row) {
            showRow(row);
        }
    });
    connect(m_table, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { showDetails(row); });
    connect(m_table, &QTableWidget::itemChanged, this, &BenchWindow::onItemChanged);
}

int BenchWindow::rowCount() const {
    return static_cast<int>(m_slots.size());
}

// Returns -1 for a device without a row, which callers have to check before they index m_slots.
int BenchWindow::rowOf(const std::string& device) const {
    for (int row = 0; row < rowCount(); ++row) {
        if (m_slots[row]->drive.devicePath == device) {
            return row;
        }
    }
    return -1;
}

engines::BenchTest BenchWindow::chosenTest() const {
    return m_test->currentIndex() == 1 ? engines::BenchTest::Diagnose
                                       : engines::BenchTest::FakeCheck;
}

// A slot counts as running until pump has stored its result, so a card whose end still waits in
// the queue is running too.
bool BenchWindow::running() const {
    for (const auto& slot : m_slots) {
        if (slot->card && !slot->result) {
            return true;
        }
    }
    return false;
}

// A drive new to the window gets a row; a known one is shown as it is now (a card put in or
// taken out). Rows stay: a slot keeps its place in the table.
void BenchWindow::addOrUpdate(const storage::DriveEntry& drive) {
    int row = rowOf(drive.devicePath);
    if (row < 0) {
        row = rowCount();
        // The vector holds pointers, so a Slot keeps its address when a later drive makes the
        // vector grow.
        m_slots.push_back(std::make_unique<Slot>());
        m_table->insertRow(row);
    }
    Slot& slot = *m_slots[row];
    slot.drive = drive;
    // While a test runs the identity stays as start read it, so that the record written at the end
    // describes the card that was tested.
    if (!slot.card || slot.result) {
        slot.identity = storage::ReadCardIdentity(drive.devicePath, m_roots);
    }
    showRow(row);
}

void BenchWindow::followDrives() {
    for (const auto& event : m_watch->takeEvents()) {
        if (event.kind == storage::DriveEvent::Kind::Removed) {
            // The card or its reader went: the row says so; a running card ends by itself.
            if (const int row = rowOf(event.drive.devicePath); row >= 0) {
                // Size zero marks an empty slot: showRow prints "No card" and StartSelected passes
                // the row over.
                m_slots[row]->drive.sizeBytes = 0;
                showRow(row);
            }
            continue;
        }
        addOrUpdate(event.drive);
        // addOrUpdate has just made the row if it was missing, so this cannot be -1.
        const int row = rowOf(event.drive.devicePath);
        const Slot& slot = *m_slots[row];
        // A card must be present, the box ticked, the drive among those agreed to, and no test
        // still running in the slot. A drive that first appears after the question is not in
        // m_autoSlots and does not start by itself.
        if (event.drive.sizeBytes != 0 && m_autoStart->isChecked() && m_autoSlots &&
            m_autoSlots->count(event.drive.devicePath) != 0 && (!slot.card || slot.result)) {
            start(row);
        }
    }
}

// Unticking leaves m_autoSlots as it is, so ticking again asks nothing and covers the same drives
// as before.
void BenchWindow::onAutoStartToggled(bool on) {
    if (!on || m_autoSlots) {
        return;
    }
    std::vector<int> rows;
    for (int row = 0; row < rowCount(); ++row) {
        rows.push_back(row);
    }
    // Rows without a card are named as well, since one may be put in later.
    if (rows.empty() || !ask(rows, true)) {
        // The box is unticked without a signal, which avoids a second pass through this handler.
        const QSignalBlocker quiet(m_autoStart);
        m_autoStart->setChecked(false);
        return;
    }
    m_autoSlots.emplace();
    for (int row : rows) {
        m_autoSlots->insert(m_slots[row]->drive.devicePath);
    }
}

// The one question before the cards are written: it names each of them.
bool BenchWindow::ask(const std::vector<int>& rows, bool watching) {
    std::vector<std::string> devices;
    for (int row : rows) {
        const Slot& slot = *m_slots[row];
        // Without an identity there is nothing to summarise, and the bare device path has to do.
        devices.push_back(slot.identity ? storage::DeviceWithSummary(slot.drive.devicePath, m_roots)
                                        : slot.drive.devicePath);
    }
    PromptRequest request;
    request.owner = this;
    request.caption = QStringLiteral("Quilvorn Bench");
    request.text =
        text(engines::BenchQuestion(chosenTest(), !m_journals.empty(), watching, devices));
    request.icon = PromptIcon::Warning;
    request.buttons = PromptButtons::YesNo;
    // Erasing takes a deliberate Yes; the preset answer is No.
    request.defaultAnswer = PromptAnswer::No;
    return m_prompt.ask(request) == PromptAnswer::Yes;
}

void BenchWindow::StartSelected() {
    std::vector<int> rows;
    for (const auto& range : m_table->selectedRanges()) {
        for (int row = range.topRow(); row <= range.bottomRow(); ++row) {
            const Slot& slot = *m_slots[row];
            // Empty slots and those still testing are dropped before the question, so that it does
            // not name them.
            if (slot.drive.sizeBytes != 0 && (!slot.card || slot.result)) {
                rows.push_back(row);
            }
        }
    }
    if (rows.empty() || !ask(rows, false)) {
        return;
    }
    for (int row : rows) {
        start(row);
    }
}

void BenchWindow::start(int row) {
    Slot& slot = *m_slots[row];
    slot.card.reset(); // the last card of this slot has ended
    // With card set and result empty the slot counts as running, which is what keeps a second
    // start away until pump fills result again.
    slot.result.reset();
    slot.lines.clear();
    slot.seenBefore.clear();
    slot.test = chosenTest();
    // Read afresh, because this identity goes into the history record and the card may have
    // changed since the row was drawn.
    slot.identity = storage::ReadCardIdentity(slot.drive.devicePath, m_roots);
    engines::BenchCardRequest request;
    // The card's events carry this index back, and pump uses it directly as the row.
    request.index = static_cast<std::size_t>(row);
    request.device = slot.drive.devicePath;
    // The history names the slot by the name it was given, and where it is.
    const std::string place = slot.identity ? slot.identity->place : std::string();
    const std::string name = nameOf(slot).toStdString();
    // The name "Left" at place "1-2" becomes "Left (1-2)"; either one alone stands without
    // brackets.
    request.slot = name.empty() ? place : place.empty() ? name : name + " (" + place + ")";
    request.test = slot.test;
    request.journalDirectory = m_journals;
    slot.card = std::make_unique<engines::BenchCard>(request, m_events);
    slot.card->start();
    if (slot.identity) {
        const std::string device = slot.drive.devicePath;
        // The callback holds copies of row and device instead of the Slot reference, as the answer
        // can arrive after this function has returned.
        m_history.seenBefore(
            history::CardSerial(*slot.identity), history::CardIdentityKey(*slot.identity), this,
            [this, row, device](const tl::expected<std::string, std::string>& seen) {
                if (seen && !seen->empty() && rowOf(device) == row) {
                    m_slots[row]->seenBefore = *seen;
                    addLine(row, "The history has " + *seen);
                    showRow(row);
                }
            });
    }
    showRow(row);
}

void BenchWindow::StopSelected() {
    for (const auto& range : m_table->selectedRanges()) {
        for (int row = range.topRow(); row <= range.bottomRow(); ++row) {
            // An ended card stays in its slot until the next start, so stop may reach it too; its
            // stored result is not touched.
            if (m_slots[row]->card) {
                m_slots[row]->card->stop();
            }
        }
    }
}

// This only asks the cards to stop. Their rows go on showing "Testing" until the end events pass
// through pump.
void BenchWindow::StopAll() {
    for (auto& slot : m_slots) {
        if (slot->card) {
            slot->card->stop();
        }
    }
}

void BenchWindow::addLine(int row, const std::string& line) {
    m_slots[row]->lines.push_back(line);
}

// What the cards said since the last tick, and where each running card is now.
void BenchWindow::pump() {
    for (auto& event : m_events.take()) {
        const int row = static_cast<int>(event.index);
        Slot& slot = *m_slots[row];
        // An event without ended is a log line; one with it carries the result and closes the
        // test.
        if (!event.ended) {
            addLine(row, event.text);
            continue;
        }
        // The join comes before the result is stored, because from then on the slot counts as free
        // and start may destroy the card.
        slot.card->join();
        slot.result = std::move(event.ended);
        showRow(row);
        // A test that never began gets no record, yet it is counted here so that the counter can
        // reach the number of ended cards.
        if (slot.result->verdict == engines::BenchVerdict::NotStarted) {
            ++m_recordsSettled;
            continue;
        }
        const std::string device = slot.drive.devicePath;
        m_history.record(history::BenchTestRecord(slot.identity, *slot.result, kProgram), this,
                         [this, row, device](const tl::expected<std::int64_t, std::string>& id) {
                             ++m_recordsSettled;
                             if (!id && rowOf(device) == row) {
                                 addLine(row,
                                         "The result could not go into the history: " + id.error());
                             }
                         });
    }
    // Progress is polled, not queued: showRow takes a snapshot of each running card. Finished rows
    // were drawn when their result came in.
    for (int row = 0; row < rowCount(); ++row) {
        if (m_slots[row]->card && !m_slots[row]->result) {
            showRow(row);
        }
    }
    // These buttons are switched only here, so they can lag behind a start by up to one tick.
    m_stop->setEnabled(running());
    m_stopAll->setEnabled(running());
}

// This text is also the key under which nameOf and onItemChanged keep the slot's name.
std::string BenchWindow::placeOf(const Slot& slot) {
    return slot.identity && !slot.identity->place.empty() ? slot.identity->place : slot.drive.name;
}

// QSettings takes a slash in a key as a group separator. Percent-encoding turns a place such as
// "usb/1" into "usb%2F1", which stays a single entry.
QString BenchWindow::nameOf(const Slot& slot) const {
    return GetProfileString(QStringLiteral("BenchSlots"),
                            QString::fromLatin1(QUrl::toPercentEncoding(text(placeOf(slot)))));
}

// A name typed into a slot's Name cell is kept for that place, for the next start too.
void BenchWindow::onItemChanged(QTableWidgetItem* item) {
    // Changes made by showRow raise the same signal as the user's edits; m_showing tells them
    // apart, so that a redraw does not write to the profile.
    if (m_showing || item->column() != NameColumn || item->row() >= rowCount()) {
        return;
    }
    // The key has to be built just as in nameOf, or the name would not be found again. A cell of
    // blanks trims to an empty text, which removes the entry.
    WriteProfileString(
        QStringLiteral("BenchSlots"),
        QString::fromLatin1(QUrl::toPercentEncoding(text(placeOf(*m_slots[item->row()])))),
        item->text().trimmed());
}

void BenchWindow::showRow(int row) {
    const Slot& slot = *m_slots[row];
    // Held to the end of the function, since setting flags, tooltips and colours raises
    // itemChanged just as setting text does.
    const QScopedValueRollback showing(m_showing, true);
    setCell(m_table, row, SlotColumn, text(placeOf(slot) + " (" + slot.drive.devicePath + ")"));
    setCell(m_table, row, NameColumn, nameOf(slot));
    m_table->item(row, NameColumn)
        ->setFlags(m_table->item(row, NameColumn)->flags() | Qt::ItemIsEditable);
    // The size is tested first because a removal only zeroes it: the identity of the card taken
    // out may still be in the slot.
    QString card = slot.drive.sizeBytes == 0 ? QStringLiteral("No card")
                   : slot.identity           ? text(storage::CardSummary(*slot.identity))
                                             : text(slot.drive.text);
    if (!slot.seenBefore.empty()) {
        card += QStringLiteral(" (seen before)");
    }
    setCell(m_table, row, CardColumn, card);
    m_table->item(row, CardColumn)->setToolTip(text(slot.seenBefore));
    const bool started = slot.card || slot.result;
    setCell(m_table, row, TestColumn,
            started ? text(engines::BenchTestTitle(slot.test)) : m_test->currentText());
    QString progress, rate, verdict;
    // Beginning with the palette's colour clears the last verdict's colour when the slot is tested
    // again.
    QColor colour = palette().color(QPalette::Text);
    if (slot.result) {
        progress = text(slot.result->summary);
        // With no time measured the rate stays blank instead of dividing by zero. Otherwise
        // 3,000,000,000 bytes in 60 seconds give 50.0 MB/s.
        if (slot.result->seconds > 0) {
            rate = QString::number(slot.result->bytesMoved / slot.result->seconds / 1e6, 'f', 1);
        }
        verdict = text(engines::BenchVerdictText(slot.result->verdict));
        colour = verdictColour(slot.result->verdict);
    } else if (slot.card) {
        const auto s = slot.card->snapshot();
        // A negative percent is left out and the activity stands alone; 42 with "reading" gives
        // "42% reading".
        progress = s.percent >= 0 ? QStringLiteral("%1% %2").arg(s.percent).arg(text(s.activity))
                                  : text(s.activity);
        rate = s.seconds > 0 ? QString::number(s.rateMBps(), 'f', 1) : QString();
        verdict = QStringLiteral("Testing");
    }
    setCell(m_table, row, ProgressColumn, progress);
    setCell(m_table, row, RateColumn, rate);
    setCell(m_table, row, VerdictColumn, verdict);
    m_table->item(row, VerdictColumn)->setForeground(colour);
}

// During a test this is the log so far; once there is a result, its summary and its JSON form
// follow, set apart by blank lines.
QString BenchWindow::RowDetails(int row) const {
    const Slot& slot = *m_slots[row];
    std::string details;
    for (const auto& line : slot.lines) {
        details += line + "\n";
    }
    if (slot.result) {
        details += "\n" + slot.result->summary + "\n\n" +
                   results::BenchResultJson(slot.identity, *slot.result, kProgram).dump(2);
    }
    return text(details);
}

// The dialog is not modal, so the tests and the table carry on beside it. Its text is taken once:
// lines added later show only when it is opened again.
void BenchWindow::showDetails(int row) {
    auto* dialog = new QDialog(this); // deleted as it closes
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(m_table->item(row, SlotColumn)->text());
    auto* view = new QPlainTextEdit(RowDetails(row), dialog);
    view->setReadOnly(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    // The Close button has the reject role, so its click arrives as rejected.
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(view);
    layout->addWidget(buttons);
    dialog->resize(700, 480);
    dialog->show();
}

} // namespace quilvorn::gui
