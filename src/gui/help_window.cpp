/*
 * Shows a local help file in a text browser above a Close button, or a message with the path when
 * no such file exists.
 */
#include "gui/help_window.h"

#include "gui/dialog_units.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace quilvorn::gui {

HelpWindow::HelpWindow(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      m_browser(new QTextBrowser(this)) {
    setWindowTitle(QStringLiteral("Quilvorn Help"));
    const DialogUnits units(font());
    m_browser->setOpenExternalLinks(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The standard Close button has the reject role, so its click arrives as rejected().
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(units.x(4), units.y(4), units.x(4), units.y(4));
    layout->addWidget(m_browser, 1);
    layout->addWidget(buttons);
    resize(units.size(320, 300));
}

void HelpWindow::showPage(const QString& path) {
    // isFile() is also false for a directory, which therefore gets the message.
    if (QFileInfo(path).isFile()) {
        m_browser->setSource(QUrl::fromLocalFile(path));
        return;
    }
    // Plain text keeps characters such as < or & in the path from being read as markup.
    m_browser->setPlainText(
        QStringLiteral("The help page is missing: it was looked for at %1.").arg(path));
}

} // namespace quilvorn::gui
