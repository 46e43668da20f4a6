/*
 * Queues a bare event and returns before the receiver handles it; a null receiver is ignored.
 */
#include "gui/messages.h"

#include <QCoreApplication>
#include <memory>

namespace quilvorn::gui {

void PostMessage(QObject* receiver, QEvent::Type type) {
    if (receiver == nullptr) {
        return;
    }
    QCoreApplication::postEvent(receiver, std::make_unique<QEvent>(type).release());
}

} // namespace quilvorn::gui
