#include "gui/pages/speed_page.h"

#include "charts/bitmap_file.h"
#include "charts/speed_charts.h"
#include "engines/report/speed_report.h"
#include "gui/dialog_units.h"
#include "gui/main_window.h"
#include "gui/pages/speed/speed_texts.h"
#include "gui/pages/speed/speed_worker.h"
#include "gui/resources/pictures.h"
#include "gui/widgets/chart_windows.h"
#include "gui/widgets/picture_button.h"
#include "quilvorn_version.h"
#include "storage/card_identity_text.h"
#include "storage/geometry.h"
#include "storage/units.h"

#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>

namespace quilvorn::gui {

namespace {

namespace text = speed_text;

using storage::kMiB;
// How often the range chart follows a running test: one refresh for however many MiB
// positions arrived meanwhile, so that a large medium does not repaint it once per MiB.
constexpr int kRangeRefreshMs = 200;
// The template's size, the charts' placeholder and the gap between the charts (pixels).
constexpr int kTemplateWidth = 312;
constexpr int kTemplateHeight = 204;
constexpr int kChartGapPx = 5;

QString Latin1(const char* text) {
    return QString::fromLatin1(text);
}

std::string ReportDate() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
}

// At its place, as wide as its contents need if that is more.
void place(QWidget* widget, const QRect& rect) {
    QRect wide = rect;
    wide.setWidth(std::max(rect.width(), widget->sizeHint().width()));
    widget->setGeometry(wide);
}

} // namespace

std::int64_t CCardSpeedDlg::capacityOf(const QString& drive) {
    return engines::SpeedRangeOf(drive.toStdString()).positions;
}

CCardSpeedDlg::CCardSpeedDlg(MainWindow& mainWindow, QWidget* parent)
    : RunPage(mainWindow, parent), m_silence(mainWindow, *this),
      m_worker(std::make_unique<SpeedWorker>()) {
    buildControls();
    charts::SetupPacketChart(m_packetChart->chart());
    charts::SetupRangeChart(m_rangeChart->chart());
    refreshRangeChart();
    m_start->SetPicture(kPictureStart, kKeyMagenta);
    m_export->SetPicture(kPictureExport, kKeyMagenta);
    m_title->setText(Latin1(engines::kDefaultReportTitle));
    placeControls();

    SpeedSinkBridge& bridge = m_worker->bridge();
    connect(&bridge, &SpeedSinkBridge::speedMessage, this, &CCardSpeedDlg::OnSpeedMessage,
            Qt::QueuedConnection);
    connect(
        &bridge, &SpeedSinkBridge::workerEnded, this, [this] { OnWorkerEnded(); },
        Qt::QueuedConnection);
}

CCardSpeedDlg::~CCardSpeedDlg() {
    m_silence.end();  // it looks at the worker
    m_worker.reset(); // a test still going stops first: it uses the params and results
    mountAgain();
}

void CCardSpeedDlg::buildControls() {
    m_packetChart = new CategoryChartWindow(this);
    m_rangeChart = new RangeChartWindow(this);
    m_start = new CPictureButton(Latin1(text::kStart), this);
    m_forceDirectBox = new QCheckBox(Latin1(text::kForceDirect), this);
    m_titleLabel = new QLabel(Latin1(text::kTitleLabel), this);
    m_title = new QLineEdit(this);
    m_titleLabel->setBuddy(m_title);
    m_export = new CPictureButton(Latin1(text::kExport), this);

    m_rangeTimer = new QTimer(this);
    m_rangeTimer->setInterval(kRangeRefreshMs);

    connect(m_start, &QPushButton::clicked, this, &CCardSpeedDlg::OnStartStop);
    connect(m_forceDirectBox, &QCheckBox::clicked, this, &CCardSpeedDlg::OnForceDirect);
    connect(m_export, &QPushButton::clicked, this, &CCardSpeedDlg::OnExport);
    connect(m_rangeTimer, &QTimer::timeout, this, [this] {
        if (m_rangeChanged) {
            refreshRangeChart();
        }
    });
}

// The layout of the page's template, in dialog units; what the page has beyond the template's
// size goes to the charts, and the row of controls stays under them.
void CCardSpeedDlg::placeControls() {
    const DialogUnits units(font());
    const int dx = width() - units.x(kTemplateWidth);
    const int dy = height() - units.y(kTemplateHeight);
    const int chartWidth = std::max(1, units.x(298) + dx);
    const int packetHeight = std::max(1, units.y(84) + dy / 2);
    const int rangeHeight = std::max(1, units.y(84) + dy - dy / 2);
    const QRect packet(units.x(7), units.y(7), chartWidth, packetHeight);
    m_packetChart->setGeometry(packet);
    m_rangeChart->setGeometry(packet.left(), packet.bottom() + 1 + kChartGapPx, chartWidth,
                              rangeHeight);

    const auto row = [&](int x, int y, int w, int h) {
        return units.rect(x, y, w, h).translated(0, dy);
    };
    place(m_start, row(7, 182, 47, 15));
    place(m_forceDirectBox, row(64, 183, 78, 14));
    m_titleLabel->setGeometry(row(156, 184, 18, 13));
    m_title->setGeometry(row(179, 182, 49, 15));
    place(m_export, row(258, 182, 47, 15).translated(dx, 0));
}

QSize CCardSpeedDlg::minimumSizeHint() const {
    // Export comes to 4 units right of the title field (at 258 beside its right edge at 228);
    // the charts go down to 40 units each.
    constexpr int kExportSlack = 258 - 228 - 4;
    constexpr int kChartSlack = 2 * (84 - 40);
    return DialogUnits(font()).size(kTemplateWidth - kExportSlack, kTemplateHeight - kChartSlack);
}

void CCardSpeedDlg::resizeEvent(QResizeEvent* event) {
    RunPage::resizeEvent(event);
    placeControls();
}

void CCardSpeedDlg::showIdleButton() {
    m_start->setText(Latin1(text::kStart));
    m_start->SetPicture(kPictureStart, kKeyMagenta);
    m_start->setEnabled(true);
}

void CCardSpeedDlg::onDriveChanged() {
    // Asking the card its size may wait for polkit's password dialog.
    m_capacityQuery.start<std::int64_t>(
        [drive = mainWindow().GetSelectedDrive()] { return capacityOf(drive); },
        [this](std::int64_t capacity) {
            if (m_running) {
                return; // a run measures the size it found at its start
            }
            m_capacity = capacity;
            charts::MarkRangeChartCapacity(m_rangeChart->chart(), m_capacity);
            refreshRangeChart();
        });
}

void CCardSpeedDlg::refreshPacketChart() {
    charts::RefreshPacketChart(m_packetChart->chart(), m_packetShown);
}

void CCardSpeedDlg::refreshRangeChart() {
    charts::RefreshRangeChart(m_rangeChart->chart(), m_capacity, m_rangeRead, m_rangeWrite);
    m_rangeChanged = false;
}

void CCardSpeedDlg::OnForceDirect(bool checked) {
    if (!checked) {
        m_forceDirect = 0;
        return;
    }
    // Used space of the mounted file systems, in whole MiB: 0 when none is mounted.
    const storage::SpaceUsage space =
        storage::MountedSpaceOf(mainWindow().GetSelectedDrive().toStdString());
    const std::uint64_t usedMiB =
        space.totalBytes > space.freeBytes ? (space.totalBytes - space.freeBytes) / kMiB : 0;
    if (usedMiB == 0) {
        m_forceDirect = 1;
        return;
    }
    if (mainWindow().MessageBox(Latin1(text::kDirectWarning), Latin1(text::kDirectCaption),
                                PromptIcon::Warning, PromptButtons::YesNo,
                                this) == PromptAnswer::Yes) {
        m_forceDirect = 1;
    } else {
        m_forceDirect = 0;
        m_forceDirectBox->setChecked(false);
    }
}

void CCardSpeedDlg::OnExport() {
    SaveFileRequest request;
    request.owner = this;
    request.filters = QStringList{QStringLiteral("Html Files (*.html)")};
    request.defaultSuffix = QStringLiteral("html");
    request.fileName =
        QString::fromStdString(engines::DefaultReportFileName(m_title->text().toStdString()));
    const QString path = mainWindow().prompt().askSaveFile(request);
    if (!path.isEmpty()) {
        WriteReport(path);
    }
}

void CCardSpeedDlg::WriteReport(const QString& path) {
    MainWindow& main = mainWindow();
    const std::string report = path.toStdString();
    if (!engines::SpeedReportFilesFor(report)) {
        main.FrameworkBox(Latin1(text::kReportNameRefused).arg(path));
        return;
    }
    engines::SpeedReportInput input;
    input.title = m_title->text().toStdString();
    input.packetResults = m_packetShown;
    input.statistics = m_statistics;
    input.partial = m_running || m_partial;
    // The card of the results shown: the last test's, else the one selected.
    input.device = storage::DeviceWithSummary(
        (m_drive.isEmpty() ? mainWindow().GetSelectedDrive() : m_drive).toStdString(),
        mainWindow().systemRoots());
    input.date = ReportDate();
    input.program = "Quilvorn " QUILVORN_VERSION;
    // Both pictures are the charts as the page shows them, at their size on the page; the range
    // chart first takes in the positions that arrived since its last refresh.
    if (m_rangeChanged) {
        refreshRangeChart();
    }
    const auto packetPicture = [this](int fd) {
        return charts::writeBmp(m_packetChart->chart().bitmap(m_packetChart->size()), fd);
    };
    const auto rangePicture = [this](int fd) {
        return charts::writeBmp(m_rangeChart->chart().bitmap(m_rangeChart->size()), fd);
    };
    const auto outcome = engines::WriteSpeedReport(report, input, packetPicture, rangePicture);
    const auto files = engines::SpeedReportFilesFor(report);
    if (!outcome.packetPictureWritten) {
        main.AddEvent(
            Latin1(text::kPictureNotWritten).arg(QString::fromStdString(files->packetPicture)),
            EVENT_ERROR);
    }
    if (!outcome.rangePictureWritten) {
        main.AddEvent(
            Latin1(text::kPictureNotWritten).arg(QString::fromStdString(files->rangePicture)),
            EVENT_ERROR);
    }
    const bool whole = outcome.packetPictureWritten && outcome.rangePictureWritten;
    if (outcome.status == engines::SpeedReportStatus::Saved && whole) {
        main.AddEvent(Latin1(engines::kReportSavedLogLine), EVENT_INFO);
    } else if (outcome.status == engines::SpeedReportStatus::Saved) {
        main.AddEvent(Latin1(text::kReportWithoutPictures).arg(path), EVENT_ERROR);
    } else {
        main.FrameworkBox(QString::fromStdString(outcome.message));
    }
}

} // namespace quilvorn::gui
