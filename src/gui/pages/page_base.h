#pragma once

#include <QWidget>
#include <memory>

namespace quilvorn::gui {

class MainWindow;

// A page of the main window's tab control. The main window posts WM_DRIVE_CHANGED to every
// page when the selected drive may have changed, and the tab control posts WM_PAGE_SHOWN to
// the page it has just shown; both arrive here as the two virtual hooks.
class PageBase : public QWidget {
    Q_OBJECT
public:
    explicit PageBase(MainWindow& mainWindow, QWidget* parent = nullptr);

    [[nodiscard]] MainWindow& mainWindow() const { return m_mainWindow; }

    // Pages are laid out for 321 x 229 dialog units of their font.
    [[nodiscard]] QSize sizeHint() const override;

    // Asked before the selected drive changes or the list is refreshed; false keeps the drive
    // (the page holds work for it that the user does not want to lose).
    virtual bool releaseDrive() { return true; }

protected:
    bool event(QEvent* event) override;

    // Asks "Are you sure to stop current operation?"; true for Yes. The work goes on while the
    // question is open, and closeStopQuestion() (when the work ends) closes it with No.
    bool askToStopOperation();
    void closeStopQuestion() { m_stopQuestion.reset(); }

    // Re-read the drive with mainWindow().GetSelectedDrive().
    virtual void onDriveChanged() {}
    virtual void onPageShown() {}

private:
    MainWindow& m_mainWindow;
    std::unique_ptr<QObject> m_stopQuestion; // while the stop question is open
};

} // namespace quilvorn::gui
