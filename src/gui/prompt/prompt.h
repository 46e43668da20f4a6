#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>

namespace quilvorn::gui {

enum class PromptIcon { None, Information, Warning, Error, Question };
enum class PromptButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class PromptAnswer { Ok, Cancel, Yes, No };

// One message box: who owns it, what it says and which buttons it offers.
struct PromptRequest {
    QPointer<QWidget> owner;
    QString caption;
    QString text;
    PromptIcon icon = PromptIcon::None;
    PromptButtons buttons = PromptButtons::Ok;
    // The button Enter presses; none: the first one (Ok or Yes).
    std::optional<PromptAnswer> defaultAnswer;
    // When set, the box closes without a choice once this object is destroyed: a question
    // whose matter has gone (the run it would stop has ended) does not wait for an answer.
    QPointer<QObject> closeWhenGone;
};

// One save-file dialog: the file types offered ("Binary files (*.bin)") and the extension a
// name without one gets. Replacing an existing file is asked first.
struct SaveFileRequest {
    QPointer<QWidget> owner;
    QStringList filters;
    QString defaultSuffix;
};

// Every message box and save-file dialog of the program goes through this interface, so that
// tests can answer them and read what they said.
class Prompt {
public:
    virtual ~Prompt() = default;
    // Shows the box modally and returns the button the user chose. A box closed without a
    // choice answers Cancel, or No when it has no Cancel, or Ok when Ok is its only button.
    virtual PromptAnswer ask(const PromptRequest& request) = 0;
    // The file the user chose to write, or an empty text when the dialog was cancelled. A
    // prompt that shows no dialogs cancels.
    virtual QString askSaveFile(const SaveFileRequest& request);
};

// The icon a framework box gets when its caller names none: a question mark for Yes/No boxes,
// an exclamation mark otherwise.
PromptIcon DefaultIconFor(PromptButtons buttons);

} // namespace quilvorn::gui
