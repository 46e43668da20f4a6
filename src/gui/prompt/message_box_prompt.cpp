/*
 * Turns the program's prompt requests into modal Qt dialogs and the user's choice back into the
 * program's own answer values. ask() translates icon, buttons and default answer through the small
 * switch functions, runs the box and translates the result back; a result that matches no known
 * button is settled by Dismissed(). askSaveFile() runs a file dialog and gives back one path or an
 * empty text. Nothing is kept between calls.
 */
#include "gui/prompt/message_box_prompt.h"

#include <QFileDialog>
#include <QMessageBox>

namespace quilvorn::gui {

namespace {

QMessageBox::Icon ToIcon(PromptIcon icon) {
    switch (icon) {
    case PromptIcon::Information:
        return QMessageBox::Information;
    case PromptIcon::Warning:
        return QMessageBox::Warning;
    case PromptIcon::Error:
        return QMessageBox::Critical;
    case PromptIcon::Question:
        return QMessageBox::Question;
    case PromptIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

QMessageBox::StandardButtons ToButtons(PromptButtons buttons) {
    switch (buttons) {
    case PromptButtons::OkCancel:
        return QMessageBox::Ok | QMessageBox::Cancel;
    case PromptButtons::YesNo:
        return QMessageBox::Yes | QMessageBox::No;
    case PromptButtons::YesNoCancel:
        return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case PromptButtons::Ok:
        break;
    }
    return QMessageBox::Ok;
}

QMessageBox::StandardButton ToButton(PromptAnswer answer) {
    switch (answer) {
    case PromptAnswer::Cancel:
        return QMessageBox::Cancel;
    case PromptAnswer::Yes:
        return QMessageBox::Yes;
    case PromptAnswer::No:
        return QMessageBox::No;
    case PromptAnswer::Ok:
        break;
    }
    return QMessageBox::Ok;
}

// Picks the answer by the buttons the box offered, so the caller gets one it was prepared for:
// YesNoCancel gives Cancel, YesNo gives No.
PromptAnswer Dismissed(PromptButtons buttons) {
    switch (buttons) {
    case PromptButtons::OkCancel:
    case PromptButtons::YesNoCancel:
        return PromptAnswer::Cancel;
    case PromptButtons::YesNo:
        return PromptAnswer::No;
    case PromptButtons::Ok:
        break;
    }
    return PromptAnswer::Ok;
}

} // namespace

PromptAnswer MessageBoxPrompt::ask(const PromptRequest& request) {
    QMessageBox box(ToIcon(request.icon), request.caption, request.text, ToButtons(request.buttons),
                    request.owner.data());
    // Keeps Qt from guessing that a text is rich text: characters such as < and & appear as
    // written.
    box.setTextFormat(Qt::PlainText);
    if (request.defaultAnswer) {
        box.setDefaultButton(ToButton(*request.defaultAnswer));
    }
    // The box is also the context object of the connection, so the connection ends with the box
    // and the handler cannot run on one that is gone.
    if (request.closeWhenGone) {
        // Without a choice: exec() then returns no button, which answers as a dismissal.
        QObject::connect(request.closeWhenGone.data(), &QObject::destroyed, &box,
                         [&box] { box.done(QMessageBox::NoButton); });
    }
    switch (box.exec()) {
    case QMessageBox::Ok:
        return PromptAnswer::Ok;
    case QMessageBox::Cancel:
        return PromptAnswer::Cancel;
    case QMessageBox::Yes:
        return PromptAnswer::Yes;
    case QMessageBox::No:
        return PromptAnswer::No;
    default:
        break;
    }
    // Reached when exec() returns none of the four buttons, as after done(NoButton).
    return Dismissed(request.buttons);
}

QString MessageBoxPrompt::askSaveFile(const SaveFileRequest& request) {
    QFileDialog dialog(request.owner.data());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // Lets the user enter the name of a file that does not exist yet.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(request.filters);
    dialog.setDefaultSuffix(request.defaultSuffix);
    // The list is tested as well, so constFirst() is not called on an empty one.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().constFirst();
}

} // namespace quilvorn::gui
