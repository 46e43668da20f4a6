/*
 * Reads the pattern list and the event log straight from the window's widgets and prints them in
 * the order shown, changing nothing.
 */
#include "first_start_state.h"

#include "gui/main_window.h"
#include "gui/pages/diagnose_page.h"
#include "gui/widgets/event_log.h"

#include <QComboBox>
#include <cstdio>

namespace quilvorn::screenshot {

void PrintFirstStartState(const gui::MainWindow& window) {
    const auto* page = static_cast<const gui::CCardDiagDialog*>(window.GetPage(0));
    const QComboBox* patterns = page->patternCombo();
    for (int i = 0; i < patterns->count(); ++i) {
        std::printf("pattern: %s\n", qPrintable(patterns->itemText(i)));
    }
    static const char* const kinds[] = {"info", "warning", "error"};
    const gui::EventLog* log = window.eventLog();
    for (int row = 0; row < log->topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = log->topLevelItem(row);
        const int kind = item->data(0, gui::EventLog::KindRole).toInt();
        // A kind outside 0 to 2 prints as "?" instead of indexing past kinds, so 3 gives "log: ?:
        // ...".
        std::printf("log: %s: %s\n", kind >= 0 && kind <= 2 ? kinds[kind] : "?",
                    qPrintable(item->text(1)));
    }
    // Piped output is buffered; flushing hands the lines over now.
    std::fflush(stdout);
}

} // namespace quilvorn::screenshot
