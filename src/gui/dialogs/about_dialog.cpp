/*
 * Lays out a small dialog of fixed size on a grid, with the icon on the left, three lines of text
 * in the middle and OK on the right. The margins, the spacing and the button's minimum size go
 * through DialogUnits, so they follow the dialog's font.
 */
#include "gui/dialogs/about_dialog.h"

#include "gui/dialog_units.h"
#include "gui/resources/pictures.h"
#include "quilvorn_version.h"

#include <QGridLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

namespace quilvorn::gui {

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("About Quilvorn"));
    const DialogUnits units(font());

    auto* icon = new QLabel(this);
    icon->setPixmap(QPixmap::fromImage(LoadPicture(kProgramIcon)));
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    auto* version = new QLabel(QStringLiteral("Quilvorn Version " QUILVORN_VERSION), this);
    auto* purpose = new QLabel(QStringLiteral("Checks SD cards and USB flash drives."), this);
    auto* jobs = new QLabel(QStringLiteral("Surface test, speed test and sector editor."), this);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    ok->setMinimumSize(units.size(50, 16));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(units.x(11), units.y(7), units.x(7), units.y(7));
    grid->setHorizontalSpacing(units.x(8));
    grid->setVerticalSpacing(units.y(3));
    // The icon spans the three text rows, so its height does not push the first line away from the
    // others.
    grid->addWidget(icon, 0, 0, 3, 1);
    grid->addWidget(version, 0, 1);
    grid->addWidget(purpose, 1, 1);
    grid->addWidget(jobs, 2, 1);
    grid->addWidget(ok, 0, 2, Qt::AlignTop);
    grid->setColumnStretch(1, 1);
    // Comes last because the size hint counts only what the layout already holds.
    setFixedSize(sizeHint());
}

} // namespace quilvorn::gui
