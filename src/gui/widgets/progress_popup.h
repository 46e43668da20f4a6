#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace quilvorn::gui {

// A small top-most window for long work on the user-interface thread: a caption that carries
// the percentage, a few lines of text, a progress bar and a Cancel button. It remembers its
// screen position in the profile (section "Settings", entries "X" and "Y").
//
// Use: keep it on the stack for one piece of work; CenterWindow over the calling page; SetText;
// HideCancel(1) where the work cannot be cancelled; SetPos with the percentage done (asking
// IsCancelled where the caller pumps events); DestroyWindow at the end.
class CProgressPopup : public QWidget {
    Q_OBJECT
public:
    // owner: the window it stays above and raises on Cancel, if any. Shows itself at once,
    // at the saved position when that lies on a screen, otherwise centred.
    CProgressPopup(QWidget* owner, const QString& title, bool smooth = false);
    ~CProgressPopup() override;

    CProgressPopup(const CProgressPopup&) = delete;
    CProgressPopup& operator=(const CProgressPopup&) = delete;

    // printf-style text, cut at 511 characters.
    void SetText(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void SetText(const QString& text);
    // Makes the window visible without activating it and paints it at once.
    void Show();
    // Moves the bar (0 to 100), puts the percentage into the caption when it changed, and
    // returns the bar's previous position.
    int SetPos(int position);
    // Hides the Cancel button when hide is 1, shows it for any other value.
    void HideCancel(int hide);
    [[nodiscard]] bool IsCancelled() const { return m_cancelled != 0; }
    // Saves the position and removes the window; every later operation does nothing.
    void DestroyWindow();
    // Centres the window over reference, or over the owner when none is given (the screen
    // when there is no owner either).
    void CenterWindow(const QWidget* reference = nullptr);

    [[nodiscard]] bool windowExists() const { return !m_destroyed; }
    [[nodiscard]] QString title() const { return m_title; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void layOut(int textLines, int width);
    void placeWindow();
    void savePosition();
    void onCancel();

    int m_cancelled = 0;
    int m_persistentPosition = 1;
    int m_position = 0;
    int m_shownPercent = 0;
    int m_upper = 100;
    int m_lower = 0;
    int m_textLines = 4;
    bool m_destroyed = false;
    bool m_smooth = false; // Qt draws one kind of bar; kept as the callers asked
    QString m_title = QStringLiteral("Progress");
    QString m_cancelLabel = QStringLiteral(" Cancel ");
    QPointer<QWidget> m_owner;
    QLabel* m_text = nullptr;
    QProgressBar* m_bar = nullptr;
    QPushButton* m_cancel = nullptr;
};

} // namespace quilvorn::gui
