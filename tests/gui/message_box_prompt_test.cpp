// The program's real boxes: the button Enter presses, and a box that closes itself once its
// matter has gone.

#include "gui/prompt/message_box_prompt.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

using quilvorn::gui::MessageBoxPrompt;
using quilvorn::gui::PromptAnswer;
using quilvorn::gui::PromptButtons;
using quilvorn::gui::PromptRequest;

// addColumn and QFETCH look column types up in Qt's metatype system, so these types from outside
// Qt are declared to it here.
Q_DECLARE_METATYPE(PromptButtons)
Q_DECLARE_METATYPE(std::optional<PromptAnswer>)

namespace {

// Runs action on the message box once it is open.
void OnOpenBox(std::function<void(QMessageBox&)> action) {
    // Callers arm this before ask(), which holds them until the box closes; the timer ticks in the
    // event loop that runs meanwhile.
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, action] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            // Not open yet: the timer keeps running and looks again 10 ms later.
            return;
        }
        // Stopped before the action, so that it runs once even if it spins the event loop. The
        // timer is deleted later because its own signal is still being handled here.
        timer->stop();
        timer->deleteLater();
        action(*box);
    });
    timer->start();
}

} // namespace

class MessageBoxPromptTest : public QObject {
    Q_OBJECT

private slots:
    void enterPressesTheDefaultButton_data() {
        QTest::addColumn<PromptButtons>("buttons");
        QTest::addColumn<std::optional<PromptAnswer>>("defaultAnswer");
        QTest::addColumn<PromptAnswer>("answer");
        // With no default named, Enter must give Ok. The next row differs only in its default and
        // must give Cancel, so a box that ignored defaultAnswer would fail there.
        QTest::newRow("OK/Cancel")
            << PromptButtons::OkCancel << std::optional<PromptAnswer>() << PromptAnswer::Ok;
        QTest::newRow("OK/Cancel, Cancel the default")
            << PromptButtons::OkCancel << std::optional(PromptAnswer::Cancel)
            << PromptAnswer::Cancel;
        QTest::newRow("Yes/No, No the default")
            << PromptButtons::YesNo << std::optional(PromptAnswer::No) << PromptAnswer::No;
    }

    void enterPressesTheDefaultButton() {
        QFETCH(PromptButtons, buttons);
        QFETCH(std::optional<PromptAnswer>, defaultAnswer);
        QFETCH(PromptAnswer, answer);
        PromptRequest request;
        request.text = "Erase?";
        request.buttons = buttons;
        request.defaultAnswer = defaultAnswer;
        OnOpenBox([](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); });
        QCOMPARE(MessageBoxPrompt().ask(request), answer);
    }

    // The object the box hangs on goes: the box closes as one closed without a choice.
    void closesWhenItsMatterIsGone() {
        auto matter = std::make_unique<QObject>();
        PromptRequest request;
        request.text = "Stop?";
        request.buttons = PromptButtons::YesNo;
        request.closeWhenGone = matter.get();
        // The reset destroys the object while ask() is still waiting, and matter itself outlives
        // that call, so the reference stays valid. No button is pressed: the answer No comes from
        // the closing alone.
        OnOpenBox([&matter](QMessageBox&) { matter.reset(); });
        QCOMPARE(MessageBoxPrompt().ask(request), PromptAnswer::No);
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }
};

QTEST_MAIN(MessageBoxPromptTest)
#include "message_box_prompt_test.moc"
