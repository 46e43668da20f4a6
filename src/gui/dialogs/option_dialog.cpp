/*
 * Edits a copy of a test options record through check boxes and a limit field placed at fixed
 * dialog-unit positions. The constructor builds the controls, loads them from m_values and then
 * sets whether the limit controls show. From then on values flow back through takeValues(), both
 * on a click on the stop box and on OK, so m_values can change before the dialog is accepted. OK
 * closes the dialog only if the limit passes its range check.
 */
#include "gui/dialogs/option_dialog.h"

#include "gui/app/framework_message.h"
#include "gui/dialog_units.h"
#include "gui/widgets/range_spin_edit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

namespace quilvorn::gui {

namespace {

int flag(const QCheckBox* box) {
    return box->isChecked() ? 1 : 0;
}

// Places a control at its place in dialog units, widened to what its text needs.
void place(QWidget* widget, const DialogUnits& units, int x, int y, int width, int height) {
    // The text or items must be set before this call, since the size hint is read here once. A
    // control whose hint is larger than its design size grows to the right and downwards; its top
    // left corner stays.
    const QSize hint = widget->sizeHint();
    widget->setGeometry(units.x(x), units.y(y), std::max(units.x(width), hint.width()),
                        std::max(units.y(height), hint.height()));
}

// A dialog without a record starts with every flag off and the limit at its default.
constexpr engines::TestOptions kNoOptions{.QuickTest = 0, .Verify = 0, .StopAtError = 0};

} // namespace

COptionDialog::COptionDialog(QWidget* parent, const engines::TestOptions* options)
    : QDialog(parent), m_values(options != nullptr ? *options : kNoOptions) {
    setWindowTitle(QStringLiteral("Options"));
    setModal(true);
    // The controls have to exist before putValues() fills them, and the stop box needs its state
    // before showLimitGroup() reads it.
    buildControls();
    putValues();
    showLimitGroup();
    m_limit->setRange(engines::kErrLimitMin, engines::kErrLimitMax);
}

void COptionDialog::buildControls() {
    const DialogUnits units(font());
    setFixedSize(units.size(281, 105));

    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setDefault(true);
    place(m_ok, units, 224, 7, 50, 14);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    place(m_cancel, units, 224, 24, 50, 14);
    place(new QLabel(QStringLiteral("Options:"), this), units, 7, 7, 44, 12);

    m_quickTest = new QCheckBox(QStringLiteral("Quick test"), this);
    place(m_quickTest, units, 31, 21, 51, 13);
    m_readOnly = new QCheckBox(QStringLiteral("Read test only"), this);
    place(m_readOnly, units, 31, 35, 65, 13);
    m_writeOnly = new QCheckBox(QStringLiteral("Write test only"), this);
    place(m_writeOnly, units, 31, 50, 65, 13);
    m_verify = new QCheckBox(QStringLiteral("Verify written data"), this);
    place(m_verify, units, 31, 65, 81, 13);
    m_formatAfterDone = new QCheckBox(QStringLiteral("Format after done"), this);
    place(m_formatAfterDone, units, 31, 80, 79, 13);
    m_stopAtError = new QCheckBox(QStringLiteral("Stop when error occurs"), this);
    place(m_stopAtError, units, 114, 20, 89, 13);

    m_limitLabel = new QLabel(QStringLiteral("Limit:"), this);
    place(m_limitLabel, units, 121, 39, 20, 11);
    m_limit = new RangeSpinEdit(this);
    place(m_limit, units, 142, 38, 30, 13);
    m_limitLabel->setBuddy(m_limit);
    m_errorsLabel = new QLabel(QStringLiteral("errors"), this);
    place(m_errorsLabel, units, 176, 39, 24, 11);

    // Kept and stored, but not offered: nothing uses the choice.
    m_formatAsLabel = new QLabel(QStringLiteral("Format as:"), this);
    place(m_formatAsLabel, units, 113, 81, 40, 10);
    m_formatAsLabel->setVisible(false);
    m_formatType = new QComboBox(this);
    m_formatType->addItems({QStringLiteral("FAT16"), QStringLiteral("FAT32")});
    place(m_formatType, units, 160, 80, 50, 14);
    m_formatType->setVisible(false);

    connect(m_ok, &QPushButton::clicked, this, &COptionDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &COptionDialog::reject);
    // clicked() comes from the user, not from setChecked(), so putValues() does not run this slot
    // and the constructor calls showLimitGroup() itself.
    connect(m_stopAtError, &QCheckBox::clicked, this, &COptionDialog::onStopAtErrorClicked);
}

void COptionDialog::putValues() {
    // Only 1 ticks a box: a stored 2 shows as unticked, and takeValues() then writes it back as 0.
    m_quickTest->setChecked(m_values.QuickTest == 1);
    m_readOnly->setChecked(m_values.ReadOnly == 1);
    m_writeOnly->setChecked(m_values.WriteOnly == 1);
    m_verify->setChecked(m_values.Verify == 1);
    m_formatAfterDone->setChecked(m_values.FormatAfterDone == 1);
    m_stopAtError->setChecked(m_values.StopAtError == 1);
    m_limit->setValue(m_values.ErrLimit);
    // Any nonzero type selects the second entry, so a stored 3 comes back from takeValues() as 1.
    m_formatType->setCurrentIndex(m_values.FormatType != 0 ? 1 : 0);
}

bool COptionDialog::takeValues() {
    // The flags are stored before the limit is checked, so they have changed even when this
    // returns false.
    m_values.QuickTest = flag(m_quickTest);
    m_values.ReadOnly = flag(m_readOnly);
    m_values.WriteOnly = flag(m_writeOnly);
    m_values.Verify = flag(m_verify);
    m_values.FormatAfterDone = flag(m_formatAfterDone);
    m_values.StopAtError = flag(m_stopAtError);
    m_values.FormatType = m_formatType->currentIndex() > 0 ? 1 : 0;
    const auto limit =
        TakeRangedInteger(*m_limit, [this](const QString& text) { FrameworkMessage(this, text); });
    if (!limit) {
        return false;
    }
    m_values.ErrLimit = *limit;
    return true;
}

void COptionDialog::showLimitGroup() {
    const bool shown = !m_stopAtError->isChecked();
    m_limitLabel->setVisible(shown);
    m_limit->setVisible(shown);
    m_errorsLabel->setVisible(shown);
}

void COptionDialog::onStopAtErrorClicked() {
    // The result is ignored: the limit group follows the box even after a refused limit, and
    // ErrLimit then keeps its old value.
    takeValues();
    showLimitGroup();
}

void COptionDialog::accept() {
    if (takeValues()) {
        QDialog::accept();
    }
}

} // namespace quilvorn::gui
