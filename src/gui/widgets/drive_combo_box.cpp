/*
 * Fills a combo box with drives and tells which one is selected. Rows and m_entries are built
 * together in the same order, so a row number is also an index into m_entries; selectedEntry() and
 * indexOf() depend on that. FillDriveList() and selectEntry() block the widget's signals while
 * they change the selection.
 */
#include "gui/widgets/drive_combo_box.h"

#include "gui/resources/pictures.h"

#include <QIcon>
#include <QPixmap>
#include <QSignalBlocker>
#include <utility>

namespace quilvorn::gui {

namespace {

QIcon DriveIcon(const std::string& iconName) {
    QIcon fallback(QPixmap::fromImage(LoadPicture(kDriveIcon)));
    if (iconName.empty()) {
        return fallback;
    }
    // The built-in picture stands in when the theme lacks the named icon.
    return QIcon::fromTheme(QString::fromStdString(iconName), fallback);
}

} // namespace

DriveComboBox::DriveComboBox(storage::SystemRoots roots, QWidget* parent)
    : QComboBox(parent), m_roots(std::move(roots)) {
    setIconSize(QSize(16, 16));
    // The width follows the minimum of 16 characters plus the icon, not the longest drive name.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(16);
    connect(this, &QComboBox::currentIndexChanged, this, [this] { emit driveSelectionChanged(); });
}

int DriveComboBox::FillDriveList(bool physical) {
    QSignalBlocker blocker(this);
    clear();
    m_entries = storage::FillDriveList(physical, m_roots);
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        const storage::DriveEntry& entry = m_entries[i];
        addItem(DriveIcon(entry.iconName), QString::fromStdString(entry.text),
                QString::fromStdString(entry.devicePath));
    }
    // Adding to an empty combo box makes the first row current, so the selection has to be cleared
    // here.
    setCurrentIndex(-1);
    return static_cast<int>(m_entries.size());
}

void DriveComboBox::selectEntry(int index) {
    QSignalBlocker blocker(this);
    // An index past the end clears the selection: with 3 rows, 3 becomes -1.
    setCurrentIndex(index < count() ? index : -1);
}

QString DriveComboBox::GetSelectedDrive() const {
    int index = currentIndex();
    if (index < 0) {
        return {};
    }
    return itemData(index).toString();
}

std::optional<storage::DriveEntry> DriveComboBox::selectedEntry() const {
    const int index = currentIndex();
    if (index < 0 || static_cast<std::size_t>(index) >= m_entries.size()) {
        return std::nullopt;
    }
    return m_entries[static_cast<std::size_t>(index)];
}

int DriveComboBox::indexOf(const storage::DriveEntry& wanted) const {
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        const storage::DriveEntry& entry = m_entries[i];
        // The shown text and the icon are not compared, so an entry listed under another name
        // still matches.
        if (entry.devicePath == wanted.devicePath && entry.transport == wanted.transport &&
            entry.vendor == wanted.vendor && entry.model == wanted.model) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace quilvorn::gui
