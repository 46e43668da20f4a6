// The Diagnose page's result of a run for the evidence bar: the run's facts as the page knows
// them, turned into the evidence its report, paste block and bad-block list read.

#include "charts/surface_map_chart.h"
#include "engines/report/test_evidence.h"
#include "gui/main_window.h"
#include "gui/pages/diagnose/diagnose_run.h"
#include "gui/pages/diagnose/evidence_bar.h"
#include "gui/pages/diagnose/surface_map_view.h"
#include "gui/pages/diagnose_page.h"
#include "quilvorn_version.h"

namespace quilvorn::gui {

namespace {
constexpr const char* kProgram = "Quilvorn " QUILVORN_VERSION;
} // namespace

void CCardDiagDialog::offerEvidence() {
    engines::DiagRunFacts facts = m_run->op()->facts();
    facts.device = m_figuresDrive.toStdString();
    facts.program = kProgram;
    facts.roots = mainWindow().systemRoots();
    m_evidence->setEvidence(engines::DiagEvidence(m_run->op()->record(), facts));
    m_evidence->setSurfacePicture(charts::SurfaceMapPictureWriter(m_surface->map()));
}

void CCardDiagDialog::offerCapacityEvidence() {
    const engines::FakeCheckReport& report = m_run->capacity().report();
    engines::CapacityFacts facts;
    facts.device = m_figuresDrive.toStdString();
    facts.program = kProgram;
    facts.roots = mainWindow().systemRoots();
    facts.cardSilent = m_run->silent();
    facts.started = std::chrono::system_clock::now() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::duration<double>(report.seconds));
    engines::TestEvidence evidence = engines::CapacityEvidence(report, facts);
    m_surface->showMap(engines::SurfaceMap::ForCapacityCheck(report, evidence.sectorSize));
    m_evidence->setSurfacePicture(charts::SurfaceMapPictureWriter(m_surface->map()));
    m_evidence->setEvidence(std::move(evidence));
}

} // namespace quilvorn::gui
