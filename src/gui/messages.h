#pragma once

#include <QEvent>

namespace quilvorn::gui {

// The messages between the main window and the pages, as custom event types. The numbers keep
// the system's own order (base + 100 ... + 106); the workers' messages travel as queued signals
// (gui/bridges).
// Posted by the main window to the three pages, Diagnose first, when the drive may have changed.
inline constexpr QEvent::Type WM_DRIVE_CHANGED = static_cast<QEvent::Type>(QEvent::User + 103);
// Posted by the tab control to the page it has just shown.
inline constexpr QEvent::Type WM_PAGE_SHOWN = static_cast<QEvent::Type>(QEvent::User + 106);

// Posts a parameterless event; Qt takes ownership of the event object.
void PostMessage(QObject* receiver, QEvent::Type type);

} // namespace quilvorn::gui
