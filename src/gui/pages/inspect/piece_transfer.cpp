#include "gui/pages/inspect/piece_transfer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <algorithm>
#include <system_error>
#include <thread>

namespace quilvorn::gui {

bool RunOffWindowThread(const std::function<bool()>& work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() != app->thread()) {
        return work();
    }
    QEventLoop loop;
    bool result = false;
    std::thread worker;
    try {
        worker = std::thread([&] {
            result = work();
            // Posted: the loop ends once the window thread is back in it, also when the work
            // was done before the loop began.
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        return work();
    }
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join(); // the work is done: the thread only returns
    return result;
}

bool TransferInPieces(std::uint64_t totalBytes, const std::function<void(int percent)>& progress,
                      const std::function<bool(std::uint64_t offset, std::size_t length)>& piece) {
    for (std::uint64_t done = 0; done < totalBytes;) {
        progress(static_cast<int>(done * 100 / totalBytes));
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, totalBytes - done));
        if (!RunOffWindowThread([&] { return piece(done, length); })) {
            return false;
        }
        done += length;
    }
    return true;
}

} // namespace quilvorn::gui
