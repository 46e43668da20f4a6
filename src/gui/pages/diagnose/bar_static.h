#pragma once

#include <QString>
#include <QWidget>

namespace quilvorn::gui {

// The disk-usage bar of the Diagnose page: the used share in red, the free share in blue (or the
// whole bar in grey while the usage is unknown), a black outline, and an optional short text
// ("Empty Drive", "Unformatted/Bad Filesys") in white at the top of the bar, over the parts
// without hiding them, shortened with "…" where the bar is too narrow for it (its tool tip
// holds it whole). The top 10 pixels are left to the page's background.
class CBarStatic : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTopMargin = 10;

    explicit CBarStatic(QWidget* parent = nullptr);

    // Values below 0 are stored as 0; values above 100 are kept as they are.
    void SetPercent(int percent);
    void SetText(const QString& text);
    // Unknown: no share is drawn, only the grey bar (a medium whose free space nothing tells).
    void SetUsageKnown(bool known);
    // Repaints the whole bar at once.
    void Redraw();

    [[nodiscard]] int percent() const { return m_percent; }
    [[nodiscard]] QString text() const { return m_text; }
    [[nodiscard]] bool usageKnown() const { return m_usageKnown; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_percent = 0;
    QString m_text;
    bool m_usageKnown = true;
};

} // namespace quilvorn::gui
