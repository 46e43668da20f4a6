#pragma once

#include <QTabWidget>
#include <array>
#include <functional>

namespace quilvorn::gui {

class MainWindow;
class PageBase;

// The tab control of the main window. It owns the four pages (0 Diagnose, 1 Speed,
// 2 Inspect, 3 Promise), shows the page of the selected tab and posts WM_PAGE_SHOWN to it after
// every completed change. A guard can refuse a change before it happens (while a job runs).
class TabControl : public QTabWidget {
    Q_OBJECT
public:
    static constexpr int kPageCount = 4;

    explicit TabControl(QWidget* parent = nullptr);

    // Creates the pages in the order Diagnose, Speed, Inspect, Promise and inserts their tabs.
    void CreatePages(MainWindow& mainWindow);
    // Shows the page of the selected tab and posts WM_PAGE_SHOWN to it.
    void ShowCurrentPage();
    // Posts WM_DRIVE_CHANGED to the pages, Diagnose first.
    void NotifyDriveChanged();
    // The page with that index, or none outside 0 to kPageCount - 1.
    PageBase* GetPage(int index) const;

    // blocked: whether a change must be refused now; refuse: tells the user so.
    void setChangeGuard(std::function<bool()> blocked, std::function<void()> refuse);
    // Runs the guard: true when a change may go ahead.
    bool changeAllowed();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void onCurrentChanged(int index);

    std::array<PageBase*, kPageCount> m_pages{};
    std::function<bool()> m_blocked;
    std::function<void()> m_refuse;
    int m_shownIndex = -1;
};

} // namespace quilvorn::gui
