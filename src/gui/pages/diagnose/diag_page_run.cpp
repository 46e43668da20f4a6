// The Diagnose page from Start, Q-Test or Check capacity to the start of the worker or the
// check: the request from the page's settings, the start's end (its box, or the format) and
// the run's start. The start itself is DiagnoseStart's.

#include "engines/diag/diag_texts.h"
#include "engines/fake/undo_journal.h"
#include "gui/app/framework_message.h"
#include "gui/main_window.h"
#include "gui/pages/diagnose/diagnose_run.h"
#include "gui/pages/diagnose/diagnose_start.h"
#include "gui/pages/diagnose/evidence_bar.h"
#include "gui/pages/diagnose/surface_map_view.h"
#include "gui/pages/diagnose_page.h"
#include "gui/widgets/drive_combo_box.h"
#include "gui/widgets/picture_button.h"
#include "gui/widgets/range_spin_edit.h"

#include <QComboBox>
#include <QTimer>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace quilvorn::gui {

namespace {

namespace text = engines::diag_text;

QString Latin1(const char* text) {
    return QString::fromLatin1(text);
}

} // namespace

void CCardDiagDialog::OnStart() {
    runTest(false);
}

void CCardDiagDialog::OnQuickTest() {
    runTest(true);
}

void CCardDiagDialog::OnCheckCapacity() {
    if (m_running || isStarting()) {
        return;
    }
    // The undo journal must have a place before anything is asked or touched.
    const std::filesystem::path journals = engines::DefaultJournalDirectory();
    std::error_code ec;
    if (!journals.empty()) {
        std::filesystem::create_directories(journals, ec);
    }
    if (journals.empty() || ec) {
        mainWindow().AddEvent(
            QStringLiteral("There is no directory for the undo journal (%1); the capacity "
                           "check was not started.")
                .arg(QString::fromStdString(ec ? ec.message() : std::string("no home"))),
            EVENT_ERROR);
        return;
    }
    runTest(true, true);
}

void CCardDiagDialog::runTest(bool quick, bool capacity) {
    if (m_running || isStarting()) {
        return;
    }
    MainWindow& main = mainWindow();

    // The full test takes the cycle count and the pattern from the page; the quick test has
    // its own.
    if (!quick) {
        const auto cycles = TakeRangedInteger(
            *m_cycles, [this](const QString& text) { FrameworkMessage(this, text); });
        if (!cycles) {
            return;
        }
        m_cycleCount = *cycles;
        m_patternIndex = std::max(0, m_pattern->currentIndex());
    }

    const QString drive = main.GetSelectedDrive();
    if (drive.isEmpty()) {
        main.FrameworkBox(Latin1(text::kNoSelectedDriveBox));
        if (!quick) {
            main.AddEvent(Latin1(text::kNoDrivesSelected), EVENT_WARNING);
        }
        return;
    }

    engines::DiagStartRequest request;
    request.device = drive.toStdString();
    request.quick = quick;
    request.capacityCheck = capacity;
    if (!quick) {
        request.stamped = m_patternIndex == m_pattern->count() - 1; // "STAMPED"
        request.fill =
            request.stamped ? 0 : engines::ChoosePatternByte(m_patternIndex, m_patterns, m_random);
        request.cycles = static_cast<std::uint32_t>(m_cycleCount);
    }
    const storage::DriveEntry* entry = selectedEntry(drive);
    request.listedEmpty = entry != nullptr && entry->sizeBytes == 0;
    request.timing = m_timing;
    m_checkingCapacity = capacity;
    // Held as during a run until the start is over; Stop abandons it.
    holdControls(true);
    m_stop->setEnabled(true);
    m_starter->begin(request, m_options, m_run->bridge(), entry, drive);
}

// The start ended before its run, its lines said: its box shows (or the format follows), and
// the page is idle again.
void CCardDiagDialog::startEnded(engines::DiagStartStatus status, bool quick, const QString& box) {
    m_stop->setEnabled(false);
    holdControls(false);
    if (status == engines::DiagStartStatus::FormatChosen) {
        formatDrive(!quick);
    } else if (!box.isEmpty()) {
        mainWindow().FrameworkBox(box);
    }
    m_checkingCapacity = false;
}

// Stop while the start waits: nothing is written.
void CCardDiagDialog::abandonStart() {
    m_starter->abandon();
    m_stop->setEnabled(false);
    holdControls(false);
    m_checkingCapacity = false;
    mainWindow().AddEvent(Latin1(text::kTestingAborted), EVENT_WARNING);
}

void CCardDiagDialog::startReady(const std::shared_ptr<engines::DiagOperation>& op) {
    m_stop->setEnabled(false);
    MainWindow& main = mainWindow();
    m_evidence->clear(); // the last run's result goes with the new run
    if (m_checkingCapacity) {
        m_surface->clear(); // the last run's map is not this check's
        startCapacityCheck(op);
        return;
    }

    m_figuresDrive = main.GetSelectedDrive();
    m_endPending = false;
    m_surface->startRun(op->job());
    if (!m_run->startTest(op)) {
        main.AddEvent(QStringLiteral("Unable to start the test thread."), EVENT_ERROR);
        closeDevice();
        holdControls(false);
        return;
    }
    SetRunning(true);
    m_timer->start();
}

} // namespace quilvorn::gui
