#pragma once

#include <QString>
#include <QWidget>

namespace quilvorn::gui {

// The disk-usage bar of the Diagnose page: the used share in red, the free share in blue, a
// black outline, and an optional short text ("Empty Drive", "Unformatted/Bad Filesys") in
// white on blue at the top of the bar, shortened with "…" where the bar is too narrow for it
// (its tool tip holds it whole). The top 10 pixels are left to the page's background.
class CBarStatic : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTopMargin = 10;

    explicit CBarStatic(QWidget* parent = nullptr);

    // Values below 0 are stored as 0; values above 100 are kept as they are.
    void SetPercent(int percent);
    void SetText(const QString& text);
    // Repaints the whole bar at once.
    void Redraw();

    int percent() const { return m_percent; }
    QString text() const { return m_text; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_percent = 0;
    QString m_text;
};

} // namespace quilvorn::gui
