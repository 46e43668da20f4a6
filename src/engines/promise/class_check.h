#pragma once

// The class check, measured the way the speed classes are: recording units (RU) written in
// order over whole allocation units (AU) from the start of the card, the rate averaged over
// each 4 MiB sub-unit, the class kept when the slowest sub-unit stays at or above the class's
// figure and no single write is busy past 250 ms. It overwrites what it measures (the front
// end asks first), unless it keeps the card's data: the region then goes into an undo journal
// first and back at the end (class_keep.h). The host cannot issue the card's own AU
// management, so a card may measure a little below what a certified tester finds: a miss of a
// few percent is not proof of a fake.

#include "engines/diag/stamp_verify.h"
#include "engines/fake/journal_recovery.h"
#include "engines/promise/card_classes.h"
#include "engines/promise/promise_run.h"
#include "storage/block_device.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quilvorn::engines {

inline constexpr std::uint64_t kRecordingUnitBytes = 512u << 10;
inline constexpr std::uint64_t kSubUnitBytes = 4u << 20;
// When the card names no AU: the smallest UHS one.
inline constexpr std::uint64_t kDefaultAuBytes = 4u << 20;
// Keeping the card's data, the region when none is asked for: the journal holds all of it.
inline constexpr std::uint64_t kKeptRegionBytes = 1ull << 30;

struct ClassParams {
    storage::BlockDevice* device = nullptr; // open for reading and writing
    std::uint64_t bytes = 0;                // of the card to write; 0: all of it
    std::uint64_t auBytes = 0;              // 0: kDefaultAuBytes; a multiple of 4 MiB
    std::vector<CardClass> classes;         // to judge, lowest first
    std::optional<double> busCeiling;       // MB/s the reader carries at most, when known
    const std::atomic<int>* stop = nullptr;
    PromiseProgress* progress = nullptr;
    RateSampleSink* samples = nullptr; // one per sub-unit

    // Keep the card's data: the region is saved in an undo journal in journalDirectory before
    // the first write and put back at the end, also after a stop or an error; what a killed
    // run left goes back at the next start (the capacity check's journals too).
    bool keepData = false;
    std::filesystem::path journalDirectory;
    std::string devicePath; // named in the journal
    LeftoverNote note;      // what became of the journals earlier checks left
};

struct ClassJudgement {
    CardClass cardClass;
    ClassVerdict verdict = ClassVerdict::NotMet;
};

struct ClassReport {
    PromiseEnd end = PromiseEnd::Failed;
    std::string error;
    std::uint64_t auBytes = 0;
    std::uint64_t regionBytes = 0;  // whole AUs
    std::uint64_t bytesWritten = 0; // whole sub-units measured
    std::vector<RateSample> subUnits;
    double minimumRate = 0; // MB/s
    std::uint64_t minimumAt = 0;
    double meanRate = 0;
    double longestBusySeconds = 0;
    std::uint64_t longestBusyAt = 0;
    std::vector<ClassJudgement> verdicts; // measured to the end only

    // Keeping the card's data.
    bool keptData = false;
    std::uint64_t savedBytes = 0;       // in the journal
    std::uint64_t restoredPlaces = 0;   // written back
    std::uint64_t unrestoredPlaces = 0; // left in keptJournal
    std::filesystem::path keptJournal;
    std::string dataLine; // what became of the card's data
};

ClassReport RunClassCheck(const ClassParams& params);

} // namespace quilvorn::engines
