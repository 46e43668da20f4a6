/*
 * Offers one finished test result in three forms: a saved report, clipboard text and a list of bad
 * blocks. The optional m_evidence is the state they share: it is filled when a run ends and
 * emptied when the next begins, and the buttons are enabled only while it holds a value. Each
 * action checks it, asks for a path if it writes a file, leaves the writing to the report engine,
 * and tells the outcome through the main window. Failures to write come up in a box, successes go
 * to the event log.
 */
#include "gui/pages/diagnose/evidence_bar.h"

#include "engines/report/bad_block_list.h"
#include "engines/report/evidence_report.h"
#include "engines/report/paste_block.h"
#include "gui/main_window.h"
#include "gui/resources/pictures.h"
#include "gui/widgets/picture_button.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>

namespace quilvorn::gui {

namespace {
constexpr int kBlockSizes[] = {1024, 2048, 4096, 8192, 16384, 32768, 65536};
constexpr int kDefaultBlockSize = 4096; // what mke2fs takes on a card of any usual size
} // namespace

EvidenceBar::EvidenceBar(MainWindow& mainWindow, QWidget* parent)
    : QWidget(parent), m_main(mainWindow) {
    m_export = new CPictureButton(QStringLiteral("Export..."), this);
    m_export->SetPicture(kPictureExport, kKeyMagenta);
    m_copy = new CPictureButton(QStringLiteral("Copy"), this);
    m_copy->setToolTip(QStringLiteral("Copy a short result to paste into a message"));
    m_badBlocks = new CPictureButton(QStringLiteral("Bad blocks..."), this);
    m_badBlocks->setToolTip(
        QStringLiteral("Save the bad sectors as file system blocks, for mke2fs -l or e2fsck -l "
                       "(CSV when the name ends in .csv); numbers count from the card's start"));
    auto* sizeLabel = new QLabel(QStringLiteral("Block size:"), this);
    m_blockSize = new QComboBox(this);
    for (const int size : kBlockSizes) {
        // The number also goes in as item data, so that lookups here and in OnSaveBadBlocks work
        // on the int and not on the caption.
        m_blockSize->addItem(QString::number(size), size);
    }
    // The default must be one of kBlockSizes. If findData missed it, it would return -1, nothing
    // would be selected, and the size read on saving would be 0.
    m_blockSize->setCurrentIndex(m_blockSize->findData(kDefaultBlockSize));
    sizeLabel->setBuddy(m_blockSize);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new QLabel(QStringLiteral("Result:"), this));
    row->addWidget(m_export);
    row->addWidget(m_copy);
    row->addWidget(m_badBlocks);
    row->addWidget(sizeLabel);
    row->addWidget(m_blockSize);
    row->addStretch(1);

    connect(m_export, &QPushButton::clicked, this, &EvidenceBar::OnExport);
    connect(m_copy, &QPushButton::clicked, this, &EvidenceBar::OnCopy);
    connect(m_badBlocks, &QPushButton::clicked, this, &EvidenceBar::OnSaveBadBlocks);
    // No evidence exists yet, so this disables all three buttons; it has to come after they are
    // created.
    enableButtons();
}

void EvidenceBar::setEvidence(engines::TestEvidence evidence) {
    m_evidence = std::move(evidence);
    enableButtons();
}

void EvidenceBar::clear() {
    m_evidence.reset();
    enableButtons();
}

// Call this after every change of m_evidence, or the buttons no longer match it. The block size
// box is left out and can be set at any time.
void EvidenceBar::enableButtons() {
    for (QWidget* button : {static_cast<QWidget*>(m_export), static_cast<QWidget*>(m_copy),
                            static_cast<QWidget*>(m_badBlocks)}) {
        button->setEnabled(m_evidence.has_value());
    }
}

void EvidenceBar::OnExport() {
    // The handlers are public, so a call need not come from an enabled button; without a result it
    // does nothing.
    if (!m_evidence) {
        return;
    }
    SaveFileRequest request;
    request.owner = this;
    request.filters = QStringList{QStringLiteral("Html Files (*.html)")};
    request.defaultSuffix = QStringLiteral("html");
    request.fileName = QString::fromStdString(engines::DefaultEvidenceReportName());
    const QString path = m_main.prompt().askSaveFile(request);
    if (path.isEmpty()) {
        return;
    }
    // The name is checked before anything is written, so a refused one only brings up the box and
    // the user has to press Export again.
    if (!engines::SpeedReportFilesFor(path.toStdString())) {
        m_main.FrameworkBox(QStringLiteral("The report's name must hold .htm: %1").arg(path));
        return;
    }
    const auto outcome = engines::WriteEvidenceReport(path.toStdString(), *m_evidence, m_surface);
    if (outcome.status != engines::SpeedReportStatus::Saved) {
        m_main.FrameworkBox(QString::fromStdString(outcome.message));
        return;
    }
    // The report itself is saved here, but a surface picture was expected and is missing. That is
    // logged as an error in place of the plain saved line. With no picture writer set, none is
    // expected and this is skipped.
    if (m_surface && !outcome.surfacePictureWritten) {
        m_main.AddEvent(
            QString::fromStdString(engines::EvidenceWithoutPictureLine(path.toStdString())),
            EVENT_ERROR);
        return;
    }
    m_main.AddEvent(QString::fromStdString(engines::EvidenceSavedLine(path.toStdString())),
                    EVENT_INFO);
}

void EvidenceBar::OnCopy() {
    if (!m_evidence) {
        return;
    }
    QGuiApplication::clipboard()->setText(QString::fromStdString(engines::PasteBlock(*m_evidence)));
    m_main.AddEvent(QStringLiteral("The result was copied; paste it into a message."), EVENT_INFO);
}

void EvidenceBar::OnSaveBadBlocks() {
    if (!m_evidence) {
        return;
    }
    SaveFileRequest request;
    request.owner = this;
    request.filters =
        QStringList{QStringLiteral("Bad block lists (*.txt)"), QStringLiteral("CSV Files (*.csv)")};
    request.defaultSuffix = QStringLiteral("txt");
    request.fileName = QStringLiteral("badblocks.txt");
    const QString path = m_main.prompt().askSaveFile(request);
    if (path.isEmpty()) {
        return;
    }
    // Block numbers depend on this size: a spot 1 MiB into the card is block 256 at 4096 bytes,
    // but block 1024 at 1024 bytes. The line logged below therefore names the size too.
    const auto blockSize = static_cast<std::uint32_t>(m_blockSize->currentData().toInt());
    const auto saved = engines::WriteBadBlocks(path.toStdString(), *m_evidence, blockSize);
    if (!saved) {
        m_main.FrameworkBox(QStringLiteral("Cannot write %1: %2.")
                                .arg(path, QString::fromStdString(saved.error().message())));
        return;
    }
    m_main.AddEvent(
        QString::fromStdString(engines::BadBlocksSavedLine(blockSize, path.toStdString())),
        EVENT_INFO);
}

} // namespace quilvorn::gui
