#include "gui/pages/inspect_page.h"

#include "gui/dialog_units.h"
#include "gui/main_window.h"
#include "gui/pages/inspect/inspect_texts.h"
#include "gui/pages/inspect/position_slider.h"
#include "gui/pages/inspect/position_text.h"
#include "gui/widgets/hex_view/hex_view.h"
#include "gui/widgets/progress_popup.h"
#include "storage/geometry.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace quilvorn::gui {

namespace {

// The list's items, by index.
constexpr std::uint64_t kWindowLengths[] = {1 * kBytesPerMB, 2 * kBytesPerMB, 4 * kBytesPerMB};

} // namespace

CInspectDialog::CInspectDialog(MainWindow& mainWindow, QWidget* parent)
    : PageBase(mainWindow, parent), m_silence(mainWindow, *this) {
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
    connect(m_copyButton, &QPushButton::clicked, this, &CInspectDialog::OnCopyButton);
    connect(m_view, &HexView::bytesLoaded, this,
            [this] { m_copyButton->setEnabled(!m_view->model().empty()); });
    m_copyButton->setEnabled(false); // nothing read yet
}

CInspectDialog::~CInspectDialog() = default;

// The designed page, 313 x 209 dialog units, as layouts: the slider and the buffer list on
// top, the hex view below taking what the page grows (or shrinks) by, and the row of buttons at
// the bottom.
void CInspectDialog::buildControls() {
    const DialogUnits units(font());

    auto* positionCaption = new QLabel(QStringLiteral("Position:"), this);
    m_slider = new PositionSlider(this);
    m_slider->setMinimumHeight(units.y(19));
    positionCaption->setBuddy(m_slider);

    auto* bufferCaption = new QLabel(QStringLiteral("Buffer:"), this);
    m_buffer = new QComboBox(this);
    m_buffer->addItems({QStringLiteral("1MB"), QStringLiteral("2MB"), QStringLiteral("4MB")});
    m_buffer->setMinimumWidth(units.x(36));
    bufferCaption->setBuddy(m_buffer);

    m_position = new QLabel(this);

    m_view = new HexView(this);
    m_view->resize(units.size(306, 132));
    m_view->fitFontToWidth();
    m_copyToFile = new QAction(QString::fromLatin1(inspect_text::kCopyToFile), this);
    m_view->addSelectionAction(m_copyToFile);

    m_ascii = new QCheckBox(QStringLiteral("Show ASCII"), this);
    m_ascii->setChecked(false);

    const auto button = [&](const QString& caption) {
        auto* pushButton = new QPushButton(caption, this);
        pushButton->setAutoDefault(false);
        pushButton->setMinimumSize(units.size(50, 14));
        return pushButton;
    };
    m_copyButton = button(QString::fromLatin1(inspect_text::kCopyToFile));
    m_commit = button(QStringLiteral("Commit"));
    m_reload = button(QStringLiteral("Reload"));

    auto* top = new QHBoxLayout;
    top->setSpacing(units.x(2));
    top->addWidget(positionCaption, 0, Qt::AlignTop);
    top->addWidget(m_slider, 1);
    top->addSpacing(units.x(2));
    top->addWidget(bufferCaption, 0, Qt::AlignTop);
    top->addWidget(m_buffer, 0, Qt::AlignTop);

    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(units.x(7));
    bottom->addWidget(m_ascii);
    bottom->addStretch(1);
    bottom->addWidget(m_copyButton);
    bottom->addWidget(m_commit);
    bottom->addWidget(m_reload);

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(units.x(2), units.y(10), units.x(5), units.y(10));
    page->setSpacing(units.y(4));
    page->addLayout(top);
    page->addWidget(m_position);
    page->addWidget(m_view, 1);
    page->addLayout(bottom);
}

std::uint64_t CInspectDialog::windowBase() const {
    return WindowBase(m_nPositionMB);
}

std::uint64_t CInspectDialog::windowLength() const {
    const int index = std::clamp(m_buffer->currentIndex(), 0, 2);
    return kWindowLengths[index];
}

std::uint64_t CInspectDialog::windowLengthOn(const QString& drive) const {
    // The window ends where the medium does: the last MiB may be partial.
    const std::uint64_t size = storage::QueryAdvertisedBytes(drive.toStdString());
    const std::uint64_t base = windowBase();
    return base < size ? std::min(windowLength(), size - base) : 0;
}

int CInspectDialog::QueryMediumSizeMB(const QString& drive) {
    if (drive.isEmpty()) {
        return -1;
    }
    // Both modes of the drive list select the whole-disk node, which answers for its own size:
    // every MiB it advertises, the last one counted when partial.
    const std::uint64_t sizeBytes = storage::QueryAdvertisedBytes(drive.toStdString());
    return static_cast<int>((sizeBytes + kBytesPerMB - 1) / kBytesPerMB);
}

void CInspectDialog::UpdatePositionDisplay() {
    m_position->setText(PositionText(m_nPositionMB, m_nMediumSizeMB));
    // The slider keeps its own position when the range shrinks below it; the page keeps its own.
    const QSignalBlocker quiet(m_slider);
    if (m_nMediumSizeMB > 0) {
        m_slider->setEnabled(true);
        // The last position is the last MiB that holds bytes.
        m_slider->setRange(0, m_nMediumSizeMB - 1);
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
    cancelRead();
    // The view's bytes no longer answer for the drive now selected, even when it has the same
    // name: they go, and Commit waits for the next read. A page in view reads the new drive at
    // once; a hidden one reads when it is shown.
    m_viewSource.reset();
    m_view->load({}, true);
    // Asking the card its size may wait for polkit's password dialog.
    m_sizeQuery.start<int>(
        [drive = mainWindow().GetSelectedDrive()] { return QueryMediumSizeMB(drive); },
        [this](int sizeMB) {
            m_nMediumSizeMB = sizeMB;
            UpdatePositionDisplay();
            if (isVisible()) {
                ReadWindow();
            }
        });
}

void CInspectDialog::onPageShown() {
    if (m_sizeQuery.busy()) {
        return; // the size's arrival reads the shown page
    }
    ReadWindow();
}

void CInspectDialog::setControlsEnabled(bool enabled) {
    for (QWidget* control :
         std::initializer_list<QWidget*>{m_slider, m_buffer, m_commit, m_reload, m_copyButton}) {
        control->setEnabled(enabled);
    }
    m_copyToFile->setEnabled(enabled);
    if (enabled) {
        UpdatePositionDisplay(); // the slider only where the medium has a size
    }
}

void CInspectDialog::logError(const QString& text) const {
    mainWindow().AddEvent(text, EVENT_ERROR);
}

} // namespace quilvorn::gui
