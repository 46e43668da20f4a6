#pragma once

#include <QString>

namespace quilvorn::charts {

// True when format is a printf format that takes exactly one double: one conversion among
// f F e E g G with optional flags, a width and a precision of at most two digits each, an
// optional 'l', and any literal text ("%%" included).
bool isDisplayFormat(const QString& format);

// value formatted with format, or with "%g" when format is not a display format. Always in the
// C locale (a point as the decimal separator).
QString formatDisplayValue(const QString& format, double value);

} // namespace quilvorn::charts
