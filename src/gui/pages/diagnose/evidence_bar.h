#pragma once

#include "engines/report/speed_report.h"
#include "engines/report/test_evidence.h"

#include <QWidget>
#include <optional>

class QComboBox;

namespace quilvorn::gui {

class CPictureButton;
class MainWindow;

// The Diagnose page's row for the result of the last run (Diagnose, Q-Test or Check capacity):
// Export saves the HTML report, Copy puts the paste block on the clipboard, Bad blocks saves the
// bad sectors as blocks of the chosen file system block size. Idle until a run has ended.
class EvidenceBar : public QWidget {
    Q_OBJECT
public:
    EvidenceBar(MainWindow& mainWindow, QWidget* parent);

    // The last run's result; the buttons offer it from now on.
    void setEvidence(engines::TestEvidence evidence);
    // A new run begins: nothing to offer until it ends.
    void clear();
    // The picture of the card's surface that the report shows beside it; none: no picture.
    void setSurfacePicture(engines::ChartPictureWriter picture) { m_surface = std::move(picture); }

    [[nodiscard]] const std::optional<engines::TestEvidence>& evidence() const {
        return m_evidence;
    }

    void OnExport();
    void OnCopy();
    void OnSaveBadBlocks();

    [[nodiscard]] CPictureButton* exportButton() const { return m_export; }
    [[nodiscard]] CPictureButton* copyButton() const { return m_copy; }
    [[nodiscard]] CPictureButton* badBlocksButton() const { return m_badBlocks; }
    [[nodiscard]] QComboBox* blockSizeCombo() const { return m_blockSize; }

private:
    void enableButtons();

    MainWindow& m_main;
    CPictureButton* m_export = nullptr;
    CPictureButton* m_copy = nullptr;
    CPictureButton* m_badBlocks = nullptr;
    QComboBox* m_blockSize = nullptr;
    std::optional<engines::TestEvidence> m_evidence;
    engines::ChartPictureWriter m_surface;
};

} // namespace quilvorn::gui
