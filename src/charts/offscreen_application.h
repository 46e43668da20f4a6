#pragma once

#include <memory>

class QGuiApplication;

namespace quilvorn::charts {

// Drawing text needs a QGuiApplication. A program without a window (the command line, the
// tests) keeps one of these alive while it renders charts: it creates an application on the
// offscreen platform, unless the process already has an application object.
class OffscreenGuiApplication {
public:
    OffscreenGuiApplication();
    ~OffscreenGuiApplication();
    OffscreenGuiApplication(const OffscreenGuiApplication&) = delete;
    OffscreenGuiApplication& operator=(const OffscreenGuiApplication&) = delete;

    // False when an application object existed before and is used instead.
    [[nodiscard]] bool ownsApplication() const { return m_app != nullptr; }

private:
    // QGuiApplication keeps references to argc and argv for its whole life.
    char m_name[9] = "quilvorn";
    char m_platformOption[10] = "-platform";
    char m_platform[10] = "offscreen";
    char* m_argv[4] = {m_name, m_platformOption, m_platform, nullptr};
    int m_argc = 3;
    std::unique_ptr<QGuiApplication> m_app;
};

} // namespace quilvorn::charts
