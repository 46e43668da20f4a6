/*
 * Creates a QGuiApplication only when the process has none, and destroys only the one it created
 * itself.
 */
#include "charts/offscreen_application.h"

#include <QGuiApplication>

namespace quilvorn::charts {

OffscreenGuiApplication::OffscreenGuiApplication() {
    if (QCoreApplication::instance() == nullptr) {
        m_app = std::make_unique<QGuiApplication>(m_argc, m_argv);
    }
}

OffscreenGuiApplication::~OffscreenGuiApplication() = default;

} // namespace quilvorn::charts
