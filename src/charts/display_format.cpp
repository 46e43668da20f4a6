/*
 * Formats a number with a caller's printf pattern once the pattern has been checked, and falls
 * back to %g when the check fails. The check is needed because asprintf takes its format on faith
 * and is passed just one double.
 */
#include "charts/display_format.h"

#include <QByteArray>
#include <cctype>
#include <cstring>

namespace quilvorn::charts {

namespace {

// Passes over the whole run of digits even when it is too long; ok reports whether it kept to
// maxDigits, and a run of none passes.
int skipDigits(const QByteArray& text, int pos, int maxDigits, bool& ok) {
    int digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0) {
        ++pos;
        ++digits;
    }
    ok = digits <= maxDigits;
    return pos;
}

} // namespace

bool isDisplayFormat(const QString& format) {
    const QByteArray text = format.toLatin1();
    // toLatin1 replaces characters outside Latin-1, so a changed round trip reveals them.
    if (QString::fromLatin1(text) != format) {
        return false;
    }
    int conversions = 0;
    for (int pos = 0; pos < text.size(); ++pos) {
        if (text[pos] != '%') {
            continue;
        }
        ++pos;
        if (pos < text.size() && text[pos] == '%') {
            continue;
        }
        while (pos < text.size() && std::strchr("-+ #0", text[pos]) != nullptr) {
            ++pos;
        }
        bool ok = true;
        pos = skipDigits(text, pos, 2, ok);
        if (!ok) {
            return false;
        }
        if (pos < text.size() && text[pos] == '.') {
            pos = skipDigits(text, pos + 1, 2, ok);
            if (!ok) {
                return false;
            }
        }
        if (pos < text.size() && text[pos] == 'l') {
            ++pos;
        }
        // A '*' width or precision is refused here, as it would consume an int argument.
        if (pos >= text.size() || std::strchr("fFeEgG", text[pos]) == nullptr) {
            return false;
        }
        ++conversions;
    }
    return conversions == 1;
}

QString formatDisplayValue(const QString& format, double value) {
    const QByteArray text = isDisplayFormat(format) ? format.toLatin1() : QByteArray("%g");
    return QString::asprintf(text.constData(), value);
}

} // namespace quilvorn::charts
