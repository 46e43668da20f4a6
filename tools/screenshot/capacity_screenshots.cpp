/*
 * Clicks the Diagnose page's capacity button and leaves the waiting and the finished picture to
 * PictureRun, which asks the page for its state through callbacks. Meanwhile the prompt answers
 * the boxes, and a timer pictures the offer while it is open. Both halves meet in m_pictured, read
 * when the run ends, so the window must use the same prompt object that is passed in.
 */
#include "capacity_screenshots.h"

#include "gui/main_window.h"
#include "gui/pages/diagnose_page.h"
#include "gui/prompt/message_box_prompt.h"
#include "gui/widgets/picture_button.h"
#include "run_pictures.h"
#include "window_picture.h"

#include <QApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

namespace quilvorn::screenshot {

namespace {

constexpr int kPollMs = 20;

// The window with the box drawn over its middle, framed, as a desktop shows it.
QPixmap WindowWithBox(QWidget& window, QWidget& box) {
    QPixmap picture = window.grab();
    const QPixmap boxPicture = box.grab();
    // Centred: a 300x140 box over an 800x600 picture starts at (250, 230).
    const QRect frame(QPoint((picture.width() - boxPicture.width()) / 2,
                             (picture.height() - boxPicture.height()) / 2),
                      boxPicture.size());
    QPainter painter(&picture);
    painter.drawPixmap(frame.topLeft(), boxPicture);
    painter.setPen(window.palette().color(QPalette::Shadow));
    // The outline runs one pixel outside the box on each side, so it covers none of its picture.
    painter.drawRect(frame.adjusted(-1, -1, 0, 0));
    return picture;
}

} // namespace

gui::PromptAnswer CapacityOfferPrompt::ask(const gui::PromptRequest& request) {
    if (m_directory.isEmpty() || request.caption != QLatin1String("Fake capacity") ||
        request.owner == nullptr) {
        return FirstButtonPrompt::ask(request);
    }
    // Once the real box is up: its picture, then No (the card keeps what it holds).
    auto* timer = new QTimer(request.owner);
    timer->setInterval(kPollMs);
    QObject::connect(timer, &QTimer::timeout, timer, [this, timer, owner = request.owner] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        // Stopped first, so that no later tick pictures or clicks again; deleteLater because this
        // runs inside the timer's own signal.
        timer->stop();
        timer->deleteLater();
        m_pictured = SavePicture(WindowWithBox(*owner->window(), *box), m_directory,
                                 QStringLiteral("diagnose-capacity-offer.png"));
        // Ends the box, which lets the ask below return its answer.
        box->button(QMessageBox::No)->click();
    });
    // Must start before ask, which returns only once the box is answered: the timer fires from the
    // box's own event loop.
    timer->start();
    return gui::MessageBoxPrompt().ask(request);
}

void TakeCapacityScreenshots(gui::MainWindow& window, const CapacityOfferPrompt& prompt,
                             const QString& directory,
                             const std::function<void(int status)>& done) {
    auto* page = static_cast<gui::CCardDiagDialog*>(window.GetPage(0));
    // A taller log, so that the verdict shows above its evidence.
    window.resize(window.width(), window.height() + 6 * (window.fontMetrics().height() + 4));
    page->capacityButton()->click(); // returns while the start waits for the size probe

    RunPictures run;
    run.what = QStringLiteral("the capacity check");
    run.starting = [page] { return page->isStarting(); };
    run.running = [page] { return page->isRunning(); };
    run.giveUp = [page] { page->stopButton()->click(); };
    run.finishedName = QStringLiteral("diagnose-capacity.png");
    // The prompt is held by reference and must outlive the run; done is copied.
    PictureRun(window, directory, std::move(run), [&prompt, done](int status) {
        if (!prompt.pictured()) {
            std::fprintf(stderr, "quilvorn-screenshot: no offer to format the card to its real "
                                 "capacity was pictured\n");
            status = 1;
        }
        done(status);
    });
}

} // namespace quilvorn::screenshot
