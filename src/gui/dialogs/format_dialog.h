#pragma once

#include "gui/background_task.h"
#include "storage/format.h"

#include <QDialog>
#include <QString>
#include <cstdint>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace quilvorn::gui {

// The format dialog of the Diagnose page: the user picks FAT32 or exFAT and a volume label,
// then Start unmounts the medium and writes one file system over it (storage::FormatMedium, on
// a thread of its own while the dialog shows that it is busy, and closes when it has ended).
// Close leaves the medium alone.
class FormatDialog : public QDialog {
    Q_OBJECT
public:
    // devicePath: the medium; sizeBytes: its size as the drive list shows it (0: unknown);
    // formatType: the options' FormatType, which chooses the file system offered first.
    FormatDialog(QWidget* parent, const QString& devicePath, std::uint64_t sizeBytes,
                 int formatType = 0);

    // Canceled until Start has run the format; then its outcome.
    [[nodiscard]] storage::FormatOutcome outcome() const { return m_outcome; }
    // mkfs's own words (or why the medium could not be formatted), empty when it went well.
    [[nodiscard]] QString errorText() const { return m_errorText; }

    [[nodiscard]] QComboBox* fileSystemCombo() const { return m_fileSystem; }
    [[nodiscard]] QLineEdit* labelEdit() const { return m_label; }
    [[nodiscard]] QPushButton* startButton() const { return m_start; }
    [[nodiscard]] QPushButton* closeButton() const { return m_close; }

public slots:
    void reject() override;

private:
    void onStart();

    QString m_devicePath;
    QComboBox* m_fileSystem = nullptr;
    QLineEdit* m_label = nullptr;
    QLabel* m_status = nullptr;
    QProgressBar* m_busy = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_close = nullptr;
    bool m_formatting = false;
    storage::FormatOutcome m_outcome = storage::FormatOutcome::Canceled;
    QString m_errorText;
    BackgroundTask m_task{*this}; // the format under way
};

// The file system of those offered that the options' FormatType stands for on a medium of
// sizeBytes: FAT32 for 1 (FAT32); for 0 (FAT16, which is not offered: FAT16 holds at most
// 4 GiB) the FAT file system such a card comes with, FAT32 up to 32 GiB and exFAT above.
storage::FilesystemKind OfferedFileSystem(int formatType, std::uint64_t sizeBytes);

// Shows the format dialog modally over owner and returns its outcome (Canceled when the user
// closed it); errorText receives the dialog's errorText().
storage::FormatOutcome RunFormatDialog(QWidget* owner, const QString& devicePath,
                                       std::uint64_t sizeBytes, QString* errorText,
                                       int formatType = 0);

} // namespace quilvorn::gui
