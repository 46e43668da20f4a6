// The Diagnose page's format step: after a test, Start's and Q-Test's "format now", and one
// partition of the real size after a fake verdict of the capacity check.

#include "engines/fake/fake_texts.h"
#include "gui/dialogs/format_dialog.h"
#include "gui/main_window.h"
#include "gui/pages/diagnose_page.h"
#include "storage/partition_table.h"

namespace quilvorn::gui {

void CCardDiagDialog::FormatSelectedDrive() {
    formatDrive(true);
}

// An empty node means the selected drive, with its size taken from its list entry; a named node is
// a partition just made, with its size in nodeBytes. Without logged, the dialog and the refresh
// still run, but no line is written about the start, the outcome or the error.
void CCardDiagDialog::formatDrive(bool logged, const QString& node, std::uint64_t nodeBytes) {
    MainWindow& main = mainWindow();
    const QString drive = node.isEmpty() ? main.GetSelectedDrive() : node;
    if (logged) {
        main.AddEvent(QStringLiteral("Format drive ") + drive + QStringLiteral(" now."),
                      EVENT_INFO);
    }
    QString errorText;
    const storage::DriveEntry* entry = node.isEmpty() ? selectedEntry(drive) : nullptr;
    const storage::FormatOutcome outcome =
        RunFormatDialog(this, drive, entry != nullptr ? entry->sizeBytes : nodeBytes, &errorText,
                        m_options.FormatType);
    // Done whatever the outcome, even after a cancel, and before the early return, so callers need
    // no refresh of their own.
    RefreshDriveInfo();
    if (!logged) {
        return;
    }
    switch (outcome) {
    case storage::FormatOutcome::CannotFormat:
        main.AddEvent(QStringLiteral("The drive cannot be formatted."), EVENT_WARNING);
        break;
    case storage::FormatOutcome::Canceled:
        main.AddEvent(QStringLiteral("Format canceled."), EVENT_WARNING);
        break;
    case storage::FormatOutcome::DoneWithErrors:
        main.AddEvent(QStringLiteral("Format done with errors."), EVENT_ERROR);
        break;
    case storage::FormatOutcome::Done:
        main.AddEvent(QStringLiteral("Format done."), EVENT_INFO);
        break;
    }
    // Why it failed, in mkfs's own words, beside the outcome.
    if (!errorText.isEmpty() && (outcome == storage::FormatOutcome::CannotFormat ||
                                 outcome == storage::FormatOutcome::DoneWithErrors)) {
        // simplified() turns line breaks and runs of spaces into single spaces, so that a message
        // of several lines fits one log entry.
        main.AddEvent(errorText.simplified(), outcome == storage::FormatOutcome::DoneWithErrors
                                                  ? EVENT_ERROR
                                                  : EVENT_WARNING);
    }
}

void CCardDiagDialog::formatToRealCapacity(const std::string& device, std::uint64_t realBytes) {
    // Exactly 32 GiB (34,359,738,368 bytes) still gets FAT32, one byte more gets exFAT. The ull
    // suffix matters: 32 << 30 does not fit a 32-bit int.
    const auto kind =
        realBytes > (32ull << 30) ? storage::FilesystemKind::ExFat : storage::FilesystemKind::Fat32;
    // The kernel's re-reading of the table is waited for, seconds at times: off the window
    // thread, with the page held meanwhile.
    holdControls(true);
    // The first function works on copies alone and leaves the page untouched; the second receives
    // its result and does all that concerns the page.
    m_partitionStep.start<storage::Result<storage::SinglePartition>>(
        [device, realBytes, kind] {
            return storage::WriteSinglePartition(device, realBytes, kind);
        },
        [this, device](storage::Result<storage::SinglePartition> partition) {
            // Released before the result is looked at, so no path through partitioned() can leave
            // the controls held.
            holdControls(false);
            partitioned(device, partition);
        });
}

// Takes the result of the partition step: an error ends it with a log line, a partition without a
// device node ends it unformatted, and otherwise the format dialog follows.
void CCardDiagDialog::partitioned(const std::string& device,
                                  const storage::Result<storage::SinglePartition>& partition) {
    MainWindow& main = mainWindow();
    if (!partition) {
        main.AddEvent(QStringLiteral("Unable to write the partition table of %1: %2.")
                          .arg(QString::fromStdString(device),
                               QString::fromStdString(partition.error().message())),
                      EVENT_ERROR);
        return;
    }
    main.AddEvent(QStringLiteral("%1 now has one partition of %2, from 1 MB on.")
                      .arg(QString::fromStdString(device),
                           QString::fromStdString(engines::FormatBytes(partition->bytes))),
                  EVENT_INFO);
    // The table is written at this point, but without a node there is nothing to hand to the
    // format. The drive's figures are refreshed here because formatDrive(), which would do it, is
    // not reached.
    if (partition->node.empty()) {
        main.AddEvent(QStringLiteral("The system shows no device for the new partition; it was "
                                     "not formatted. Take the card out and put it back, then "
                                     "format its partition."),
                      EVENT_WARNING);
        RefreshDriveInfo();
        return;
    }
    // The partition's own node and size are passed, not the whole device's: a filesystem made on
    // the device itself would overwrite the table just written.
    formatDrive(true, QString::fromStdString(partition->node), partition->bytes);
}

} // namespace quilvorn::gui
