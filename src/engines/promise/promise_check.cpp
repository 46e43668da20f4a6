/*
 * Carries one card check from the request to its printed result. The constructor reads the card's
 * identity and settles what the check needs from it; consent, startLine and notes then word the
 * request before the run. run copies the request and those settled values into the parameters of
 * one of three checks, blocks while it works, and gathers its report, result lines and clean flag
 * in a PromiseOutcome. The free functions below turn reports into lines without touching a card,
 * and DescribeIops takes its application class verdicts from JudgeAppClasses.
 */
#include "promise_check.h"

#include "engines/report/speed_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace quilvorn::engines {

namespace {

// The classes to judge: each claimed one and every lower one of its kind, once.
std::vector<CardClass> judged(const std::vector<CardClass>& claimed) {
    std::vector<CardClass> classes;
    for (const CardClass& c : claimed) {
        for (const CardClass& lower : ClassesUpTo(c)) {
            // Compares the names as text, so that claims sharing lower classes list each once: U3
            // and U1 claimed together give a single U1.
            if (std::none_of(classes.begin(), classes.end(), [&](const CardClass& j) {
                    return std::string(j.name) == lower.name;
                })) {
                classes.push_back(lower);
            }
        }
    }
    return classes;
}

// The card's AU from its SD status, in whole 4 MiB sub-units; 0 when it names none.
std::uint64_t allocationUnit(const storage::CardSsr& ssr) {
    const std::uint64_t au = ssr.uhsAuBytes != 0 ? ssr.uhsAuBytes : ssr.auBytes;
    // Rounds up: 5 MiB becomes 8 MiB, while 0 stays 0 and keeps its meaning of none.
    return (au + kSubUnitBytes - 1) / kSubUnitBytes * kSubUnitBytes;
}

std::string milliseconds(double seconds) {
    return std::to_string(std::llround(seconds * 1000)) + " ms";
}

std::string iopsText(double iops) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f IOPS", iops);
    return text;
}

} // namespace

// Sustained writing reads no identity and leaves the card figures at their defaults. For the other
// kinds an identity that cannot be read is no error: the figures stay at 0, for not known.
PromiseCheck::PromiseCheck(PromiseRequest request) : m_request(std::move(request)) {
    if (m_request.kind == PromiseKind::Iops) {
        const auto card = storage::ReadCardIdentity(m_request.device, m_request.roots);
        m_deviceQueueDepth = card ? card->queueDepth : 0;
        return;
    }
    if (m_request.kind != PromiseKind::Class) {
        return;
    }
    const auto card = storage::ReadCardIdentity(m_request.device, m_request.roots);
    m_cardBytes = card ? card->drive.sizeBytes : 0;
    // Points into card, so it holds for this constructor alone; what is needed later is copied
    // into members.
    const storage::CardSsr* ssr = card && card->sd && card->sd->ssr ? &*card->sd->ssr : nullptr;
    std::vector<CardClass> claimed;
    // Labels given by the user take the place of the card's own claim. Names that ClassNamed does
    // not know are passed over, and the source is Label even when none is left, with no fall back
    // to the card.
    if (!m_request.labels.empty()) {
        for (const std::string& label : m_request.labels) {
            if (auto c = ClassNamed(label)) {
                claimed.push_back(*c);
            }
        }
        m_claimSource = ClaimSource::Label;
    } else if (ssr != nullptr) {
        claimed = ClaimedClasses(*ssr);
    }
    m_classes = judged(claimed);
    if (m_claimSource == ClaimSource::None && !m_classes.empty()) {
        m_claimSource = ClaimSource::Card;
    }
    // Taken from the card even when the classes came from labels.
    m_auBytes = ssr != nullptr ? allocationUnit(*ssr) : 0;
    if (card && card->usb && card->usb->ceilingMBps) {
        m_busCeiling = *card->usb->ceilingMBps;
    }
}

unsigned PromiseCheck::deepQueue() const {
    // A device depth of 64 gives 32, 8 gives 8, and 1 or 0 (not known) gives 0, which makes
    // RunIopsCheck leave out the deeper queue.
    return m_deviceQueueDepth > 1 ? std::min(m_deviceQueueDepth, kDeepQueue) : 0;
}

std::string PromiseCheck::consent(const std::string& card) const {
    if (m_request.kind == PromiseKind::Iops) {
        return "The test reads 4 KiB places in the first GiB of " + card +
               " and writes each back as it was.";
    }
    if (m_request.kind == PromiseKind::Class && m_request.keepData) {
        // A card smaller than the region is saved whole, not the region's size.
        std::uint64_t bytes = m_request.bytes != 0 ? m_request.bytes : kKeptRegionBytes;
        // A size of 0 means not known; taking the minimum with it would announce 0 MB.
        if (m_cardBytes != 0) {
            bytes = std::min(bytes, m_cardBytes);
        }
        return "The test saves the first " + MegabytesText(bytes) + " of " + card +
               " on this computer, writes over them and puts them back when it ends.";
    }
    // By here the check is sustained writing or a class check that does not keep the data, so both
    // wordings warn of the loss.
    const std::string amount = m_request.bytes != 0
                                   ? "the first " + MegabytesText(m_request.bytes) + " of "
                                   : std::string("all of ");
    return m_request.kind == PromiseKind::Sustain
               ? "The test writes over " + amount + card +
                     " and reads it back: data on the card will be lost."
               : "The test writes over " + amount + card + ": data on the card will be lost.";
}

std::string PromiseCheck::startLine() const {
    // Sustained writing leaves the switch for the return after it, which gives the function a
    // value on each path; PromiseKindTitle and PromiseKindName do the same.
    switch (m_request.kind) {
    case PromiseKind::Class:
        return "Class check on " + m_request.device +
               (m_request.keepData ? "; its data goes back at the end." : ".");
    case PromiseKind::Iops:
        return "Small transfers on " + m_request.device + "; the card's data stays as it is.";
    case PromiseKind::Sustain:
        break;
    }
    return "Sustained writing on " + m_request.device + ".";
}

std::vector<std::string> PromiseCheck::notes() const {
    // Also reached when labels were given but none was recognised.
    if (m_request.kind == PromiseKind::Class && m_classes.empty()) {
        return {"The card claims no speed class that can be read here; name the class printed "
                "on its label (C10, U1, U3, V30, ...) for verdicts."};
    }
    return {};
}

// The parameters hold bare pointers to device, stop, progress and samples, so these must live
// until the call returns. samples goes unused for small transfers.
PromiseOutcome PromiseCheck::run(storage::BlockDevice& device, const std::atomic<int>& stop,
                                 PromiseProgress& progress, RateSampleSink* samples,
                                 const std::function<void(const std::string&, bool)>& note) const {
    PromiseOutcome outcome;
    outcome.kind = m_request.kind;
    switch (m_request.kind) {
    case PromiseKind::Class: {
        ClassParams params;
        params.device = &device;
        params.bytes = m_request.bytes;
        params.auBytes = m_auBytes;
        params.classes = m_classes;
        params.busCeiling = m_busCeiling;
        params.stop = &stop;
        params.progress = &progress;
        params.samples = samples;
        params.keepData = m_request.keepData;
        params.journalDirectory = m_request.journalDirectory;
        params.devicePath = m_request.device;
        params.note = note;
        // The report is stored in the outcome first and the reference names that stored one, so
        // the lines below describe what the caller gets.
        ClassReport& report = outcome.classReport = RunClassCheck(params);
        outcome.end = report.end;
        outcome.error = report.error;
        outcome.lines = DescribeClass(report, m_auBytes != 0);
        // With an empty verdict list all_of is true, so a finished check with no journal kept then
        // counts as clean.
        outcome.clean =
            report.end == PromiseEnd::Finished && report.keptJournal.empty() &&
            std::all_of(report.verdicts.begin(), report.verdicts.end(),
                        [](const ClassJudgement& j) { return j.verdict == ClassVerdict::Met; });
        break;
    }
    case PromiseKind::Iops: {
        IopsParams params;
        params.device = &device;
        // Reads and writes each get this long. The region, the sequential amount and the seed keep
        // their defaults, so the seed comes from the clock, and the request's bytes play no part.
        params.secondsPerKind = m_request.seconds;
        params.queueDepth = deepQueue();
        params.stop = &stop;
        params.progress = &progress;
        IopsReport& report = outcome.iopsReport = RunIopsCheck(params);
        outcome.end = report.end;
        outcome.error = report.error;
        outcome.lines = DescribeIops(report, m_deviceQueueDepth);
        // Missing an application class does not count against the run here.
        outcome.clean = report.end == PromiseEnd::Finished;
        break;
    }
    case PromiseKind::Sustain: {
        SustainParams params;
        params.device = &device;
        params.bytes = m_request.bytes;
        params.run = m_request.run;
        params.idlePauseSeconds = m_request.idlePauseSeconds;
        params.stop = &stop;
        params.progress = &progress;
        params.samples = samples;
        SustainReport& report = outcome.sustainReport = RunSustainCheck(params);
        outcome.end = report.end;
        outcome.error = report.error;
        outcome.lines = DescribeSustain(report);
        // Finishing is not enough: the read-back must have been done, with no bad sector and no
        // long stall.
        outcome.clean = report.end == PromiseEnd::Finished && report.readBackDone &&
                        report.badSectors == 0 && !report.longStall;
        break;
    }
    }
    return outcome;
}

const char* PromiseKindTitle(PromiseKind kind) {
    switch (kind) {
    case PromiseKind::Class:
        return "Class check";
    case PromiseKind::Iops:
        return "Small transfers";
    case PromiseKind::Sustain:
        break;
    }
    return "Sustained writing";
}

const char* PromiseKindName(PromiseKind kind) {
    switch (kind) {
    case PromiseKind::Class:
        return "class";
    case PromiseKind::Iops:
        return "iops";
    case PromiseKind::Sustain:
        break;
    }
    return "sustain";
}

// The allocation unit is shown in MiB (a shift by 20, so 4194304 bytes give 4), while the amounts
// from MegabytesText are in units of 10^6 bytes.
std::vector<std::string> DescribeClass(const ClassReport& report, bool auFromCard) {
    std::vector<std::string> lines = {
        "Allocation unit: " + std::to_string(report.auBytes >> 20) + " MiB" +
            (auFromCard ? "" : " (the card names none here)") + "; written " +
            MegabytesText(report.bytesWritten) + " in 512 KiB units",
        "Slowest 4 MiB sub-unit: " + FormatRate(report.minimumRate) + " at " +
            MegabytesText(report.minimumAt) + "; mean " + FormatRate(report.meanRate),
        "Longest write busy: " + milliseconds(report.longestBusySeconds) + " at " +
            MegabytesText(report.longestBusyAt)};
    for (const ClassJudgement& j : report.verdicts) {
        lines.push_back(
            std::string(j.cardClass.name) + ": " + ClassVerdictText(j.verdict) +
            (j.verdict == ClassVerdict::NotMet ? " (" + FormatRate(report.minimumRate) + ")" : ""));
    }
    if (!report.dataLine.empty()) {
        lines.push_back(report.dataLine);
    }
    return lines;
}

// An unfinished run gets no verdicts, since its figures may be partial or 0. The judging uses the
// queue depth 1 rates, not the deeper queue's.
std::vector<AppClassVerdict> JudgeAppClasses(const IopsReport& report) {
    std::vector<AppClassVerdict> verdicts;
    if (report.end != PromiseEnd::Finished) {
        return verdicts;
    }
    for (const AppClass& app : kAppClasses) {
        verdicts.push_back({app.name, MeetsAppClass(app, report.readIops(), report.writeIops(),
                                                    report.sequentialRate())});
    }
    return verdicts;
}

std::vector<std::string> DescribeIops(const IopsReport& report, unsigned deviceQueueDepth) {
    std::vector<std::string> lines = {
        "Region: the first " + MegabytesText(report.regionBytes) + " of the card, seed " +
            std::to_string(report.seed),
        "Random 4 KiB reads, queue depth 1: " + iopsText(report.readIops()),
        "Random 4 KiB writes, queue depth 1: " + iopsText(report.writeIops())};
    // queueDepth is set once the deeper reads begin. When it is 0 although the device takes
    // several transfers, neither explanation below fits, so no line is added.
    if (report.queueDepth != 0) {
        const std::string depth = std::to_string(report.queueDepth);
        lines.push_back("Random 4 KiB reads, queue depth " + depth + ": " +
                        iopsText(report.deepReadIops()));
        lines.push_back("Random 4 KiB writes, queue depth " + depth + ": " +
                        iopsText(report.deepWriteIops()));
    } else if (deviceQueueDepth == 1) {
        lines.push_back("The device takes one transfer at a time: no deeper queue to measure");
    } else if (deviceQueueDepth == 0) {
        lines.push_back("How many transfers the device takes at once is not known here: no "
                        "deeper queue measured");
    }
    lines.push_back("Sequential writes over " + MegabytesText(report.sequentialBytes) + ": " +
                    FormatRate(report.sequentialRate()));
    if (report.unreadablePlaces != 0) {
        lines.push_back(std::to_string(report.unreadablePlaces) +
                        " places could not be read and were left as they were");
    }
    // Adds nothing for an unfinished run, whose verdict list is empty.
    for (const AppClassVerdict& app : JudgeAppClasses(report)) {
        lines.push_back(std::string(app.name) + ": " + (app.met ? "met" : "not met"));
    }
    return lines;
}

std::string DescribePromiseStop(bool silent) {
    return silent ? "The test stopped: the card did not answer."
                  : "The test was stopped; the figures cover what ran.";
}

std::string MegabytesText(std::uint64_t bytes) {
    // Whole division cuts off the rest: 1 GiB shows as 1073 MB, and anything under 10^6 bytes as 0
    // MB.
    return std::to_string(bytes / 1'000'000) + " MB";
}

} // namespace quilvorn::engines
