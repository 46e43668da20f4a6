#pragma once

#include "storage/drive_list.h"

#include <QComboBox>
#include <optional>
#include <vector>

namespace quilvorn::gui {

// The drive selector: the removable drives with their names and icons. Filling and selecting
// by program raise no change signal; a selection the user makes emits driveSelectionChanged.
class DriveComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit DriveComboBox(storage::SystemRoots roots, QWidget* parent = nullptr);

    // Rebuilds the list in logical (friendly names) or physical (device paths) mode and returns
    // the number of entries. Nothing is selected afterwards.
    int FillDriveList(bool physical);

    // Selects entry index without raising driveSelectionChanged; -1 clears the selection.
    void selectEntry(int index);

    // The device path of the selected entry, for example /dev/sdb, or an empty text.
    [[nodiscard]] QString GetSelectedDrive() const;
    // The selected entry, or none.
    [[nodiscard]] std::optional<storage::DriveEntry> selectedEntry() const;
    // The entry that is the same drive as wanted: the same device node and the same identity
    // (transport, vendor and model). A reader keeps its entry when its card is swapped; another
    // stick that the system gave the same name does not. -1 when there is none.
    [[nodiscard]] int indexOf(const storage::DriveEntry& wanted) const;

    [[nodiscard]] const std::vector<storage::DriveEntry>& entries() const { return m_entries; }
    [[nodiscard]] const storage::SystemRoots& systemRoots() const { return m_roots; }

signals:
    void driveSelectionChanged();

private:
    storage::SystemRoots m_roots;
    std::vector<storage::DriveEntry> m_entries;
};

} // namespace quilvorn::gui
