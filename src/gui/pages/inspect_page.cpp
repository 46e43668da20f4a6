#include "gui/pages/inspect_page.h"

#include "gui/dialog_units.h"
#include "gui/main_window.h"
#include "gui/pages/inspect/inspect_texts.h"
#include "gui/pages/inspect/position_slider.h"
#include "gui/pages/inspect/position_text.h"
#include "gui/widgets/hex_view/hex_view.h"
#include "storage/geometry.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

namespace quilvorn::gui {

namespace {

// The list's items, by index.
constexpr std::uint64_t kWindowLengths[] = {1 * kBytesPerMB, 2 * kBytesPerMB, 4 * kBytesPerMB};

void place(QWidget* widget, const DialogUnits& units, int x, int y, int width, int height) {
    widget->setGeometry(units.rect(x, y, width, height));
}

} // namespace

CInspectDialog::CInspectDialog(MainWindow& mainWindow, QWidget* parent)
    : PageBase(mainWindow, parent) {
    buildControls();
    m_buffer->setCurrentIndex(m_nBufferIndex);
    m_view->setShowAddress(true);
    m_view->setShowAscii(false);

    connect(m_slider, &QSlider::valueChanged, this, &CInspectDialog::OnSliderMoved);
    connect(m_slider, &PositionSlider::trackEnded, this, &CInspectDialog::ReadWindow);
    connect(m_buffer, &QComboBox::currentIndexChanged, this, &CInspectDialog::OnBufferChanged);
    connect(m_ascii, &QCheckBox::toggled, this, &CInspectDialog::OnShowAscii);
    connect(m_commit, &QPushButton::clicked, this, &CInspectDialog::OnCommit);
    connect(m_reload, &QPushButton::clicked, this, &CInspectDialog::OnReload);
    connect(m_copyToFile, &QAction::triggered, this, &CInspectDialog::OnCopyToFile);
}

CInspectDialog::~CInspectDialog() = default;

void CInspectDialog::buildControls() {
    const DialogUnits units(font());

    auto* positionCaption = new QLabel(QStringLiteral("Position:"), this);
    place(positionCaption, units, 2, 10, 26, 11);
    m_slider = new PositionSlider(this);
    place(m_slider, units, 28, 10, 182, 19);
    positionCaption->setBuddy(m_slider);

    auto* bufferCaption = new QLabel(QStringLiteral("Buffer:"), this);
    place(bufferCaption, units, 214, 10, 25, 12);
    m_buffer = new QComboBox(this);
    m_buffer->addItems({QStringLiteral("1MB"), QStringLiteral("2MB"), QStringLiteral("4MB")});
    place(m_buffer, units, 241, 10, 36, 14);
    bufferCaption->setBuddy(m_buffer);

    m_position = new QLabel(this);
    place(m_position, units, 5, 33, 115, 9);

    m_view = new HexView(this);
    place(m_view, units, 2, 48, 306, 132);
    m_view->fitFontToWidth();
    m_copyToFile = new QAction(QStringLiteral("Copy To File..."), this);
    m_view->addSelectionAction(m_copyToFile);

    m_ascii = new QCheckBox(QStringLiteral("Show ASCII"), this);
    m_ascii->setChecked(false);
    place(m_ascii, units, 2, 190, 51, 9);
    m_ascii->adjustSize();

    m_commit = new QPushButton(QStringLiteral("Commit"), this);
    m_commit->setAutoDefault(false);
    place(m_commit, units, 201, 185, 50, 14);
    m_reload = new QPushButton(QStringLiteral("Reload"), this);
    m_reload->setAutoDefault(false);
    place(m_reload, units, 258, 185, 50, 14);
}

std::uint64_t CInspectDialog::windowBase() const {
    return WindowBase(m_nPositionMB);
}

std::uint64_t CInspectDialog::windowLength() const {
    const int index = std::clamp(m_buffer->currentIndex(), 0, 2);
    return kWindowLengths[index];
}

int CInspectDialog::QueryMediumSizeMB() const {
    const QString drive = mainWindow().GetSelectedDrive();
    if (drive.isEmpty()) {
        return -1;
    }
    // Both modes of the drive list select the whole-disk node, which answers for its own size.
    storage::DiskGeometryInfo geometry;
    if (!storage::GetDiskGeometryInfo(drive.toStdString(), geometry)) {
        return 0;
    }
    const std::uint64_t sizeBytes =
        static_cast<std::uint64_t>(geometry.sectorSize) * geometry.totalSectors;
    return static_cast<int>(sizeBytes / kBytesPerMB);
}

void CInspectDialog::UpdatePositionDisplay() {
    m_position->setText(PositionText(m_nPositionMB, m_nMediumSizeMB));
    // The slider keeps its own position when the range shrinks below it; the page keeps its own.
    const QSignalBlocker quiet(m_slider);
    if (m_nMediumSizeMB > 0) {
        m_slider->setEnabled(true);
        m_slider->setRange(0, m_nMediumSizeMB);
    } else {
        m_slider->setEnabled(false);
    }
    m_slider->setTickInterval(10);
}

void CInspectDialog::OnSliderMoved(int value) {
    m_nPositionMB = value;
    UpdatePositionDisplay();
}

void CInspectDialog::OnBufferChanged() {
    ReadWindow();
}

void CInspectDialog::OnShowAscii(bool checked) {
    m_view->setShowAscii(checked, true);
}

bool CInspectDialog::releaseDrive() {
    if (!m_view->model().hasEdits()) {
        return true;
    }
    return mainWindow().MessageBox(QString::fromLatin1(inspect_text::kDropEditsQuestion),
                                   QString::fromLatin1(inspect_text::kDropEditsCaption),
                                   PromptIcon::Question, PromptButtons::YesNo,
                                   this) == PromptAnswer::Yes;
}

void CInspectDialog::onDriveChanged() {
    if (m_flowDepth > 0) {
        m_driveChangePending = true;
        return;
    }
    // The view's bytes no longer answer for the drive now selected, even when it has the same
    // name: they go, and Commit waits for the next read. A page in view reads the new drive at
    // once; a hidden one reads when it is shown.
    m_viewSource.reset();
    m_view->load({}, true);
    m_nMediumSizeMB = QueryMediumSizeMB();
    UpdatePositionDisplay();
    if (isVisible()) {
        ReadWindow();
    }
}

void CInspectDialog::onPageShown() {
    if (m_flowDepth > 0) {
        m_readPending = true;
        return;
    }
    ReadWindow();
}

void CInspectDialog::logError(const QString& text) const {
    mainWindow().AddEvent(text, EVENT_ERROR);
}

} // namespace quilvorn::gui
