/*
 * Builds a fresh stall watch for each run; its alarm comes on the watch's thread, so the silent
 * mark is atomic and the log line is queued to the page.
 */
#include "gui/pages/card_silence_watch.h"

#include "gui/main_window.h"

#include <QMetaObject>
#include <QObject>
#include <QString>

namespace quilvorn::gui {

CardSilenceWatch::CardSilenceWatch(MainWindow& mainWindow, QObject& page)
    : m_mainWindow(mainWindow), m_page(page) {}

CardSilenceWatch::~CardSilenceWatch() {
    end();
}

void CardSilenceWatch::start(std::function<std::uint64_t()> progress, std::function<bool()> held,
                             std::function<void()> stopRun) {
    // The previous watch goes before the flag is cleared, so its mark is not carried into this
    // run.
    m_watch.reset();
    m_silent = false;
    m_watch = std::make_unique<engines::StallWatch>(
        std::move(progress), m_limit,
        [this, stopRun = std::move(stopRun)] {
            // Marked before the stop, so that the run's end, which follows the stop, finds it.
            m_silent = true;
            // The queued call holds only the main window, not this object, so it touches no member
            // of the watch.
            QMetaObject::invokeMethod(
                &m_page,
                [main = &m_mainWindow] {
                    main->AddEvent(QString::fromStdString(engines::CardNotAnsweringLine()),
                                   EVENT_ERROR);
                },
                Qt::QueuedConnection);
            stopRun();
        },
        std::move(held));
}

} // namespace quilvorn::gui
