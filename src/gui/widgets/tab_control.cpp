/*
 * Puts a guard in front of tab changes and tells a page when it has become the shown one. Clicks,
 * keys and the wheel are checked in the tab bar or in keyPressEvent before Qt acts on them; a
 * change that still gets through reaches onCurrentChanged, which undoes it if the guard blocks.
 * m_shownIndex holds the last page completely shown and is the place to go back to. SetPages comes
 * first, then ShowCurrentPage for the first page.
 */
#include "gui/widgets/tab_control.h"

#include "gui/messages.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <QTabBar>
#include <QWheelEvent>
#include <utility>

namespace quilvorn::gui {

namespace {

// A tab bar that asks the tab control before the user's click, key or wheel changes the tab.
class GuardedTabBar : public QTabBar {
public:
    explicit GuardedTabBar(TabControl& control) : QTabBar(&control), m_control(control) {}

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) {
            const int index = tabAt(event->position().toPoint());
            // The guard comes last in the test because it may tell the user of a refusal: a press
            // beside the tabs (index -1) or on the current tab must not trigger that.
            if (index >= 0 && index != currentIndex() && !m_control.changeAllowed()) {
                event->accept();
                return;
            }
        }
        QTabBar::mousePressEvent(event);
    }

    void keyPressEvent(QKeyEvent* event) override {
        switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Home:
        case Qt::Key_End:
            if (!m_control.changeAllowed()) {
                event->accept();
                return;
            }
            break;
        default:
            break;
        }
        QTabBar::keyPressEvent(event);
    }

#if QT_CONFIG(wheelevent)
    void wheelEvent(QWheelEvent* event) override {
        if (!m_control.changeAllowed()) {
            event->accept();
            return;
        }
        QTabBar::wheelEvent(event);
    }
#endif

private:
    TabControl& m_control;
};

} // namespace

TabControl::TabControl(QWidget* parent) : QTabWidget(parent) {
    // Qt wants the tab bar replaced before any tab is added. The bar is a child of this control,
    // so its reference back stays valid.
    setTabBar(new GuardedTabBar(*this));
}

void TabControl::SetPages(const std::array<QWidget*, kPageCount>& pages,
                          const std::array<QString, kPageCount>& titles) {
    m_pages = pages;
    for (std::size_t i = 0; i < m_pages.size(); ++i) {
        addTab(m_pages[i], titles[i]);
    }
    // Connected only after the tabs are in, because adding the first one already emits
    // currentChanged. Call SetPages once: a second call would add the tabs again and connect the
    // slot twice.
    connect(this, &QTabWidget::currentChanged, this, &TabControl::onCurrentChanged);
}

void TabControl::ShowCurrentPage() {
    const int index = currentIndex();
    // With no tab selected the index is -1, GetPage returns none and m_shownIndex keeps its value.
    QWidget* page = GetPage(index);
    if (page == nullptr) {
        return;
    }
    m_shownIndex = index;
    page->show();
    PostMessage(page, WM_PAGE_SHOWN);
}

void TabControl::NotifyDriveChanged() {
    for (QWidget* page : m_pages) {
        PostMessage(page, WM_DRIVE_CHANGED);
    }
}

QWidget* TabControl::GetPage(int index) const {
    if (index < 0 || index >= kPageCount) {
        return nullptr;
    }
    return m_pages[static_cast<std::size_t>(index)];
}

void TabControl::setChangeGuard(std::function<bool()> blocked, std::function<void()> refuse) {
    m_blocked = std::move(blocked);
    m_refuse = std::move(refuse);
}

// Runs the refusal as a side effect, so ask once for each attempted change. Without a guard every
// change is allowed.
bool TabControl::changeAllowed() {
    if (m_blocked && m_blocked()) {
        if (m_refuse) {
            m_refuse();
        }
        return false;
    }
    return true;
}

void TabControl::keyPressEvent(QKeyEvent* event) {
    // Ctrl+Tab, Ctrl+Shift+Tab, Ctrl+PgUp and Ctrl+PgDown switch pages in QTabWidget.
    const bool control = (event->modifiers() & Qt::ControlModifier) != 0;
    const int key = event->key();
    if (control && (key == Qt::Key_Tab || key == Qt::Key_Backtab || key == Qt::Key_PageUp ||
                    key == Qt::Key_PageDown)) {
        if (!changeAllowed()) {
            event->accept();
            return;
        }
    }
    QTabWidget::keyPressEvent(event);
}

void TabControl::onCurrentChanged(int index) {
    if (index == m_shownIndex) {
        return;
    }
    // A change that came past the tab bar's own guard (accessibility, a program) is put back
    // before anything is painted, then refused.
    if (m_blocked && m_blocked() && m_shownIndex >= 0) {
        {
            // Only this widget's signals are held back; the tab bar's still reach QTabWidget, so
            // the page itself switches back while listeners to currentChanged hear nothing of the
            // return.
            const QSignalBlocker blocker(this);
            setCurrentIndex(m_shownIndex);
        }
        if (m_refuse) {
            m_refuse();
        }
        return;
    }
    ShowCurrentPage();
}

} // namespace quilvorn::gui
