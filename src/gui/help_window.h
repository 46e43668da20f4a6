#pragma once

#include <QDialog>
#include <QString>

class QTextBrowser;

namespace quilvorn::gui {

// The program's help: the shipped help page in a window of the program, so that it shows
// without a web browser. Links to other places of the page are followed inside it; links to
// the web go to the desktop's browser.
class HelpWindow : public QDialog {
    Q_OBJECT
public:
    explicit HelpWindow(QWidget* parent = nullptr);

    // Shows the page at path, or says where it was looked for when it is not there.
    void showPage(const QString& path);

    [[nodiscard]] QTextBrowser* browser() const { return m_browser; }

private:
    QTextBrowser* m_browser;
};

} // namespace quilvorn::gui
