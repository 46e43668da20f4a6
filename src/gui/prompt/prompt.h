#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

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
};

// Every message box of the program goes through this interface, so that tests can answer the
// boxes and read what they said.
class Prompt {
public:
    virtual ~Prompt() = default;
    // Shows the box modally and returns the button the user chose. A box closed without a
    // choice answers Cancel, or No when it has no Cancel, or Ok when Ok is its only button.
    virtual PromptAnswer ask(const PromptRequest& request) = 0;
};

// The icon a framework box gets when its caller names none: a question mark for Yes/No boxes,
// an exclamation mark otherwise.
PromptIcon DefaultIconFor(PromptButtons buttons);

} // namespace quilvorn::gui
