/*
 * Asks for a file system and a volume label, then formats the medium while the dialog stays open.
 * onStart checks the label, locks the controls and hands the work to m_task; its second function
 * stores the outcome and closes the dialog. m_formatting is set in between and makes reject do
 * nothing, so the dialog cannot be dismissed during a format. RunFormatDialog wraps all this in
 * one blocking call.
 */
#include "gui/dialogs/format_dialog.h"

#include "gui/app/framework_message.h"
#include "storage/drive_list.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <string>

namespace quilvorn::gui {

namespace {

// Cards above 32 GiB (SDXC) come with exFAT; smaller ones with FAT32.
constexpr std::uint64_t kExFatFromBytes = 32ull << 30;

} // namespace

// Only a formatType of 0 with a size above the limit gives exFAT. Exactly 32 GiB (34359738368
// bytes) still gives FAT32, one byte more gives exFAT, and an unknown size of 0 gives FAT32.
storage::FilesystemKind OfferedFileSystem(int formatType, std::uint64_t sizeBytes) {
    if (formatType != 0 || sizeBytes <= kExFatFromBytes) {
        return storage::FilesystemKind::Fat32;
    }
    return storage::FilesystemKind::ExFat;
}

FormatDialog::FormatDialog(QWidget* parent, const QString& devicePath, std::uint64_t sizeBytes,
                           int formatType)
    : QDialog(parent), m_devicePath(devicePath) {
    setWindowTitle(QStringLiteral("Format %1").arg(devicePath));
    setModal(true);

    m_fileSystem = new QComboBox(this);
    // The item data holds the FilesystemKind as an int, which onStart casts back.
    m_fileSystem->addItem(QStringLiteral("FAT32"),
                          static_cast<int>(storage::FilesystemKind::Fat32));
    m_fileSystem->addItem(QStringLiteral("exFAT"),
                          static_cast<int>(storage::FilesystemKind::ExFat));
    // This only preselects the offer; the user may choose the other file system.
    m_fileSystem->setCurrentIndex(
        m_fileSystem->findData(static_cast<int>(OfferedFileSystem(formatType, sizeBytes))));
    m_label = new QLineEdit(this);
    // A general limit on typing; onStart checks the label against the chosen file system.
    m_label->setMaxLength(32);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Capacity:"),
                 new QLabel(sizeBytes > 0
                                ? QString::fromStdString(storage::FormatDriveSize(sizeBytes))
                                : QStringLiteral("unknown"),
                            this));
    form->addRow(QStringLiteral("&File system:"), m_fileSystem);
    form->addRow(QStringLiteral("Volume &label:"), m_label);

    auto* warning = new QLabel(
        QStringLiteral("Formatting erases ALL data on %1. File systems of the medium that are "
                       "mounted are unmounted first.")
            .arg(devicePath),
        this);
    warning->setWordWrap(true);

    m_status = new QLabel(QStringLiteral("Formatting..."), this);
    m_status->setVisible(false);
    m_busy = new QProgressBar(this);
    // An empty range makes the bar show movement without a percentage, as the format reports no
    // progress here.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setVisible(false);

    auto* buttons = new QDialogButtonBox(this);
    m_start = buttons->addButton(QStringLiteral("&Start"), QDialogButtonBox::AcceptRole);
    m_close = buttons->addButton(QStringLiteral("&Close"), QDialogButtonBox::RejectRole);
    m_start->setDefault(true);
    connect(m_start, &QPushButton::clicked, this, &FormatDialog::onStart);
    // Escape and the window's close button end in reject as well, so the test there covers all
    // these ways out.
    connect(m_close, &QPushButton::clicked, this, &FormatDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(warning);
    layout->addWidget(m_status);
    layout->addWidget(m_busy);
    layout->addWidget(buttons);
    setMinimumWidth(fontMetrics().averageCharWidth() * 60);
}

void FormatDialog::reject() {
    if (!m_formatting) {
        QDialog::reject();
    }
}

void FormatDialog::onStart() {
    if (m_formatting) {
        return;
    }
    storage::FormatRequest request;
    request.devicePath = m_devicePath.toStdString();
    request.kind = static_cast<storage::FilesystemKind>(m_fileSystem->currentData().toInt());
    request.label = m_label->text().toStdString();
    // Checked before anything is locked, so that after the message the user can correct the label
    // and start again.
    if (const auto problem = storage::ValidateVolumeLabel(request.kind, request.label)) {
        FrameworkMessage(this, QString::fromStdString(*problem));
        m_label->setFocus(Qt::OtherFocusReason);
        return;
    }

    m_formatting = true;
    m_fileSystem->setEnabled(false);
    m_label->setEnabled(false);
    m_start->setEnabled(false);
    m_close->setEnabled(false);
    m_status->setVisible(true);
    m_busy->setVisible(true);

    // Unmounting (polkit's password dialog) and mkfs may take a while: the window thread
    // keeps painting, and the dialog ends once the format has.
    struct Formatted {
        // Stands until FormatMedium has returned its own outcome.
        storage::FormatOutcome outcome = storage::FormatOutcome::CannotFormat;
        std::string errorText;
    };
    // The first function works on its own copy of the request and touches no widget or member. The
    // second takes the result over into the members.
    m_task.start<Formatted>(
        [request] {
            Formatted done;
            done.outcome = storage::FormatMedium(request, &done.errorText);
            return done;
        },
        [this](Formatted done) {
            m_outcome = done.outcome;
            m_errorText = QString::fromStdString(done.errorText);
            // Cleared before the dialog closes, so that reject works again from here on.
            m_formatting = false;
            // A failed format ends the dialog this way too; outcome() and errorText() tell the
            // difference.
            accept();
        });
}

// The result of exec is not used, since accept says only that the format has ended. If the dialog
// is closed without a start, the outcome is the one m_outcome was initialised with. errorText may
// be null when the caller does not want the text.
storage::FormatOutcome RunFormatDialog(QWidget* owner, const QString& devicePath,
                                       std::uint64_t sizeBytes, QString* errorText,
                                       int formatType) {
    FormatDialog dialog(owner, devicePath, sizeBytes, formatType);
    dialog.exec();
    if (errorText != nullptr) {
        *errorText = dialog.errorText();
    }
    return dialog.outcome();
}

} // namespace quilvorn::gui
