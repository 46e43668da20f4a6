#pragma once

#include "gui/pages/page_base.h"

namespace quilvorn::gui {

// A page that runs one operation at a time from a Start/Stop button. Its start may wait off
// the window thread (polkit's password dialog, a slow card); Stop then abandons it, nothing
// written. Stop during the run asks first, logs what it does and ends the run at the worker's
// next check point, without making the window wait.
class RunPage : public PageBase {
    Q_OBJECT
public:
    using PageBase::PageBase;

    // Start, or Stop, as the button shows.
    void OnStartStop();
    virtual void OnStart() = 0;
    virtual void OnStop() = 0;

    // From Start until the worker runs or the start has given up.
    [[nodiscard]] virtual bool isStarting() const = 0;
    // From the start of the worker until the page is idle again.
    [[nodiscard]] virtual bool isRunning() const = 0;
    [[nodiscard]] virtual bool isStopping() const = 0;

protected:
    // Stop while the start waits.
    virtual void stopStart() = 0;
    // The log line of a confirmed Stop.
    [[nodiscard]] virtual const char* stopAskedText() const = 0;

private:
    // The stop question; false when the user says No or the run ended while it was open.
    bool askToStop();
};

} // namespace quilvorn::gui
