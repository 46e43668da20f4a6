#pragma once

// What a card promises (its speed, UHS, video and application classes) and whether a measured
// figure keeps it. Rates in MB/s are 10^6 bytes per second, as card labels use them.

#include "storage/card_registers.h"

#include <optional>
#include <string>
#include <vector>

namespace quilvorn::engines {

struct CardClass {
    const char* name;          // "C10", "U3", "V30"
    double megabytesPerSecond; // the least sequential write it promises
};

// The class by its name as printed on a label ("C10", "U1", "V30", ...), nullopt if unknown.
std::optional<CardClass> ClassNamed(const std::string& name);

// The classes to judge for a claim: the claimed one and every lower one of its kind, lowest
// first (C10: C2 C4 C6 C10; U3: U1 U3; V30: V6 V10 V30).
std::vector<CardClass> ClassesUpTo(const CardClass& claimed);

// The highest class of each kind the card's SD status claims ("C10", "U3", "V30").
std::vector<CardClass> ClaimedClasses(const storage::CardSsr& ssr);

enum class ClassVerdict { Met, NotMet, CannotJudge };

// "met", "not met", "cannot be judged through this reader".
const char* ClassVerdictText(ClassVerdict verdict);

// A write busy may last at most this long in every class.
inline constexpr double kClassBusyLimitSeconds = 0.25;

// busyOk: the longest write busy stayed within kClassBusyLimitSeconds. busCeiling: what the
// reader carries at most (MB/s), when known; a class above it cannot be judged through it.
ClassVerdict JudgeClass(const CardClass& cardClass, double minimumRate, bool busyOk,
                        std::optional<double> busCeiling);

// The application classes: random 4 KiB IOPS and the sustained sequential write.
struct AppClass {
    const char* name; // "A1", "A2"
    double readIops;
    double writeIops;
    double megabytesPerSecond;
};
inline constexpr AppClass kAppClasses[] = {{"A1", 1500, 500, 10}, {"A2", 4000, 2000, 10}};

bool MeetsAppClass(const AppClass& app, double readIops, double writeIops, double sequentialRate);

} // namespace quilvorn::engines
