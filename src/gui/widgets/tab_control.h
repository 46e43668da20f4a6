#pragma once

#include <QTabWidget>
#include <array>
#include <functional>

namespace quilvorn::gui {

// The tab control of the main window. It holds the four pages the window gives it (0 Diagnose,
// 1 Speed, 2 Inspect, 3 Promise), shows the page of the selected tab and posts WM_PAGE_SHOWN to it
// after every completed change. A guard can refuse a change before it happens (while a job runs).
class TabControl : public QTabWidget {
    Q_OBJECT
public:
    static constexpr int kPageCount = 4;

    explicit TabControl(QWidget* parent = nullptr);

    // Inserts the pages' tabs in the order given (Diagnose, Speed, Inspect, Promise), with these
    // titles.
    void SetPages(const std::array<QWidget*, kPageCount>& pages,
                  const std::array<QString, kPageCount>& titles);
    // Shows the page of the selected tab and posts WM_PAGE_SHOWN to it.
    void ShowCurrentPage();
    // Posts WM_DRIVE_CHANGED to the pages, Diagnose first.
    void NotifyDriveChanged();
    // The page with that index, or none outside 0 to 2.
    [[nodiscard]] QWidget* GetPage(int index) const;

    // blocked: whether a change must be refused now; refuse: tells the user so.
    void setChangeGuard(std::function<bool()> blocked, std::function<void()> refuse);
    // Runs the guard: true when a change may go ahead.
    bool changeAllowed();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void onCurrentChanged(int index);

    std::array<QWidget*, kPageCount> m_pages{};
    std::function<bool()> m_blocked;
    std::function<void()> m_refuse;
    int m_shownIndex = -1;
};

} // namespace quilvorn::gui
