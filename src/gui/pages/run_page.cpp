/*
 * Turns one button press into start, abandon or confirmed stop; a waiting start is tested first,
 * since !isRunning() alone would call OnStart() again.
 */
#include "gui/pages/run_page.h"

#include "gui/main_window.h"

namespace quilvorn::gui {

void RunPage::OnStartStop() {
    if (isStarting()) {
        stopStart();
        return;
    }
    if (!isRunning()) {
        OnStart();
        return;
    }
    if (isStopping() || !askToStop()) {
        return;
    }
    mainWindow().AddEvent(QString::fromLatin1(stopAskedText()), EVENT_INFO);
    OnStop();
}

bool RunPage::askToStop() {
    return askToStopOperation() && isRunning() && !isStopping();
}

} // namespace quilvorn::gui
