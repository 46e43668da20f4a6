/*
 * Quotes a field only when it must; a"b becomes "a""b", so a reader can tell inner quotes from the
 * closing one.
 */
#include "engines/report/csv_field.h"

namespace quilvorn::engines {

std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + '"';
}

} // namespace quilvorn::engines
