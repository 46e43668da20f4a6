/*
 * Maps the end and phase values to fixed words; the strings are literals, so callers need not free
 * or copy them.
 */
#include "promise_run.h"

namespace quilvorn::engines {

const char* PromiseEndName(PromiseEnd end) {
    switch (end) {
    case PromiseEnd::Finished:
        return "finished";
    case PromiseEnd::Stopped:
        return "stopped";
    // Failed leaves the switch for the last return, which also answers for a value outside the
    // enum.
    case PromiseEnd::Failed:
        break;
    }
    return "failed";
}

const char* PromisePhaseText(PromisePhase phase) {
    switch (phase) {
    case PromisePhase::Starting:
        return "Starting";
    case PromisePhase::Writing:
        return "Writing";
    case PromisePhase::Reading:
        return "Reading back";
    case PromisePhase::Restoring:
        return "Putting back";
    case PromisePhase::Idle:
        return "Idle";
    case PromisePhase::Saving:
        return "Saving the card's data";
    case PromisePhase::Done:
        break;
    }
    return "Done";
}

} // namespace quilvorn::engines
