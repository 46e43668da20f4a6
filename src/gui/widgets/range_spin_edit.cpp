/*
 * Keeps a number purely as the text of an edit box, and reads it back by parsing. Typing is
 * filtered to digits without regard to the range, stepping clamps to the range, and
 * TakeRangedInteger checks it when a caller takes the value. The lower bound must not exceed the
 * upper one, as std::clamp needs.
 */
#include "gui/widgets/range_spin_edit.h"

#include <QLineEdit>
#include <algorithm>

namespace quilvorn::gui {

RangeSpinEdit::RangeSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
    setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    setAccelerated(false);
    setKeyboardTracking(true);
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
}

void RangeSpinEdit::setRange(int lower, int upper) {
    m_lower = lower;
    m_upper = upper;
}

void RangeSpinEdit::setValue(int value) {
    setText(QString::number(value));
}

void RangeSpinEdit::setText(const QString& text) {
    lineEdit()->setText(text);
}

std::optional<int> RangeSpinEdit::integer() const {
    bool ok = false;
    const int value = text().toInt(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return value;
}

// An empty or overlong box steps from the lower bound: in 0 to 100, one step up gives 1. A box
// holding 250 goes to 100 on a step down. The sum is made in long long so that it cannot overflow
// an int.
void RangeSpinEdit::stepBy(int steps) {
    const long long from = integer().value_or(m_lower);
    const long long to = std::clamp<long long>(from + steps, m_lower, m_upper);
    setValue(static_cast<int>(to));
    lineEdit()->selectAll();
}

QValidator::State RangeSpinEdit::validate(QString& input, int& /*pos*/) const {
    // Empty input passes too, as all_of holds for no characters, so the user can clear the box.
    const bool digits =
        std::all_of(input.cbegin(), input.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    return digits ? QValidator::Acceptable : QValidator::Invalid;
}

QAbstractSpinBox::StepEnabled RangeSpinEdit::stepEnabled() const {
    return isReadOnly() ? StepNone : (StepUpEnabled | StepDownEnabled);
}

std::optional<int> TakeRangedInteger(RangeSpinEdit& edit,
                                     const std::function<void(const QString&)>& tell) {
    const QString text = edit.text();
    const auto value = edit.integer();
    if (value && *value >= edit.lower() && *value <= edit.upper()) {
        return value;
    }
    if (text.isEmpty()) {
        tell(QStringLiteral("Please enter an integer."));
    } else {
        tell(QStringLiteral("Please enter an integer between %1 and %2.")
                 .arg(edit.lower())
                 .arg(edit.upper()));
    }
    edit.setFocus(Qt::OtherFocusReason);
    edit.selectAll();
    return std::nullopt;
}

} // namespace quilvorn::gui
