#pragma once

#include <QAbstractSpinBox>
#include <functional>
#include <optional>

namespace quilvorn::gui {

// A digits-only edit box with up-down arrows bound to it: the arrows (and the arrow keys) set
// the box to its integer plus or minus one within the range, while typing may leave any digits
// in it. Whether the value lies in the range is checked when the dialog takes the value
// (TakeRangedInteger), as a dialog's data exchange does.
class RangeSpinEdit : public QAbstractSpinBox {
    Q_OBJECT
public:
    explicit RangeSpinEdit(QWidget* parent = nullptr);

    void setRange(int lower, int upper);
    [[nodiscard]] int lower() const { return m_lower; }
    [[nodiscard]] int upper() const { return m_upper; }

    void setValue(int value);
    void setText(const QString& text);
    // The integer the box holds, or none when it is empty or too long for one.
    [[nodiscard]] std::optional<int> integer() const;

    void stepBy(int steps) override;

protected:
    QValidator::State validate(QString& input, int& pos) const override;
    [[nodiscard]] StepEnabled stepEnabled() const override;

private:
    int m_lower = 0;
    int m_upper = 100;
};

// The box's value when it lies in its range. Otherwise tells the user, through tell, "Please
// enter an integer." (nothing usable typed) or "Please enter an integer between <lower> and
// <upper>.", puts the focus into the box and returns none.
std::optional<int> TakeRangedInteger(RangeSpinEdit& edit,
                                     const std::function<void(const QString&)>& tell);

} // namespace quilvorn::gui
