#pragma once

// One promise check (class, small transfers or sustained writing) from what the user asked to
// its result: what the card claims, the consent question's text, the run on an open card, the
// end, the result lines and whether the card kept every promise judged. The window and
// quilvorn-cli ask their questions and open the card their own way, then hand it here; both
// show the same lines.
//
//   PromiseCheck check(request);            // reads the card's identity (sysfs), quick
//   ask check.consent(card) ... open the card for writing
//   std::thread worker([&] { outcome = check.run(device, stop, progress, samples); });

#include "engines/promise/class_check.h"
#include "engines/promise/iops_check.h"
#include "engines/promise/promise_run.h"
#include "engines/promise/sustain_check.h"
#include "storage/card_identity.h"
#include "storage/drive_list.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quilvorn::engines {

enum class PromiseKind { Class, Iops, Sustain };

struct PromiseRequest {
    PromiseKind kind = PromiseKind::Sustain;
    std::string device;
    std::uint64_t bytes = 0;         // class, sustain: of the card to write; 0: all of it
    std::vector<std::string> labels; // class: the classes printed on the card ("U3", ...)
    double seconds = 10;             // iops: how long reads, then writes, are timed
    std::uint64_t run = 0;           // sustain: the stamps' run; 0: one of the clock's
    double idlePauseSeconds = 0;     // sustain: the pause before a second burst; 0: none
    storage::SystemRoots roots;      // where the card's identity is read
    // class: keep the card's data (an undo journal in journalDirectory, put back at the end);
    // bytes 0 then means the first kKeptRegionBytes.
    bool keepData = false;
    std::filesystem::path journalDirectory;
};

// Where the class check's claim came from.
enum class ClaimSource { None, Label, Card };

struct PromiseOutcome {
    PromiseKind kind = PromiseKind::Sustain;
    PromiseEnd end = PromiseEnd::Failed;
    std::string error;
    // Finished, and every promise judged was kept (sustain: all read back right, no write past
    // 250 ms; class: every class met; iops: measured).
    bool clean = false;
    std::vector<std::string> lines; // the result as people read it
    ClassReport classReport;        // kind Class
    IopsReport iopsReport;          // kind Iops
    SustainReport sustainReport;    // kind Sustain
};

class PromiseCheck {
public:
    explicit PromiseCheck(PromiseRequest request);

    [[nodiscard]] const PromiseRequest& request() const { return m_request; }
    // Whether the check destroys what the card holds (sustain does, class unless it keeps the
    // data; iops puts back).
    [[nodiscard]] bool destroysData() const {
        return m_request.kind == PromiseKind::Sustain ||
               (m_request.kind == PromiseKind::Class && !m_request.keepData);
    }
    // What the run does to the card, for the consent question; card names it ("/dev/sdb
    // (Generic SD Reader 31.9 GB)"). "The test writes over all of <card> and reads it back:
    // data on the card will be lost."
    [[nodiscard]] std::string consent(const std::string& card) const;
    // The line that opens the run: "Sustained writing on /dev/sdb."
    [[nodiscard]] std::string startLine() const;
    // Warnings before the run (a class check with no claim to judge).
    [[nodiscard]] std::vector<std::string> notes() const;

    // Class check: what it judges and with what.
    [[nodiscard]] const std::vector<CardClass>& classes() const { return m_classes; }
    [[nodiscard]] ClaimSource claimSource() const { return m_claimSource; }
    [[nodiscard]] std::uint64_t cardAllocationUnit() const {
        return m_auBytes;
    } // 0: the card names none
    [[nodiscard]] std::optional<double> busCeiling() const { return m_busCeiling; }
    // Small transfers: how many the device takes at once (0: not known), and the deeper queue
    // measured beside queue depth 1 (0: none).
    [[nodiscard]] unsigned deviceQueueDepth() const { return m_deviceQueueDepth; }
    [[nodiscard]] unsigned deepQueue() const;

    // Runs the check on the card, open for reading and writing, on the caller's thread. note
    // hears lines for the log before the result (what became of journals an earlier check of
    // the card left), with whether each is only good news.
    PromiseOutcome
    run(storage::BlockDevice& device, const std::atomic<int>& stop, PromiseProgress& progress,
        RateSampleSink* samples,
        const std::function<void(const std::string& line, bool fine)>& note = {}) const;

private:
    PromiseRequest m_request;
    std::vector<CardClass> m_classes;
    ClaimSource m_claimSource = ClaimSource::None;
    std::uint64_t m_auBytes = 0;
    std::optional<double> m_busCeiling;
    unsigned m_deviceQueueDepth = 0;
    std::uint64_t m_cardBytes = 0; // the card's size as the system lists it; 0: not known
};

// "Class check", "Small transfers", "Sustained writing".
const char* PromiseKindTitle(PromiseKind kind);
// "class", "iops", "sustain": the command's name, for scripts.
const char* PromiseKindName(PromiseKind kind);

// The lines of each check's result.
std::vector<std::string> DescribeClass(const ClassReport& report, bool auFromCard);
// deviceQueueDepth: what the device takes at once (0: not known), said when no deeper queue ran.
std::vector<std::string> DescribeIops(const IopsReport& report, unsigned deviceQueueDepth);

// The application class verdicts of a finished small-transfer run, lowest first.
struct AppClassVerdict {
    const char* name;
    bool met;
};
std::vector<AppClassVerdict> JudgeAppClasses(const IopsReport& report);

// The line after a run that stopped before its end: by the user, or because the card went
// silent (an error, no result).
std::string DescribePromiseStop(bool silent);

// "12 MB" (10^6 bytes), for the lines and the progress.
std::string MegabytesText(std::uint64_t bytes);

} // namespace quilvorn::engines
