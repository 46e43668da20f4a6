/*
 * Looks up speed, UHS and video classes in one fixed table and weighs measured figures against
 * them. Names read from the card's SD status become table entries through ClassNamed, and
 * ClassesUpTo widens one entry to the lower ones of its kind. JudgeClass and MeetsAppClass then
 * compare measured rates with the promised ones; no state is kept between calls.
 */
#include "card_classes.h"

#include <algorithm>
#include <string_view>

namespace quilvorn::engines {

namespace {

// Each kind lowest first; the kind is the name's letter.
constexpr CardClass kClasses[] = {{"C2", 2},   {"C4", 4},   {"C6", 6},  {"C10", 10},
                                  {"U1", 10},  {"U3", 30},  {"V6", 6},  {"V10", 10},
                                  {"V30", 30}, {"V60", 60}, {"V90", 90}};

} // namespace

std::optional<CardClass> ClassNamed(const std::string& name) {
    for (const CardClass& c : kClasses) {
        if (name == c.name) {
            return c;
        }
    }
    return std::nullopt;
}

std::vector<CardClass> ClassesUpTo(const CardClass& claimed) {
    std::vector<CardClass> classes;
    for (const CardClass& c : kClasses) {
        // The letter has to match as well as the rate: by rate alone, a claim of U1 (10) would
        // also bring in C2 to C10, V6 and V10.
        if (c.name[0] == claimed.name[0] && c.megabytesPerSecond <= claimed.megabytesPerSecond) {
            classes.push_back(c);
        }
    }
    return classes;
}

std::vector<CardClass> ClaimedClasses(const storage::CardSsr& ssr) {
    std::vector<CardClass> claimed;
    for (const std::string& name :
         {storage::SpeedClassName(ssr.speedClass), storage::UhsGradeName(ssr.uhsGrade),
          storage::VideoClassName(ssr.videoClass)}) {
        // A name the table lacks adds nothing, so the result holds zero to three entries.
        if (auto c = ClassNamed(name)) {
            claimed.push_back(*c);
        }
    }
    return claimed;
}

const char* ClassVerdictText(ClassVerdict verdict) {
    switch (verdict) {
    case ClassVerdict::Met:
        return "met";
    case ClassVerdict::NotMet:
        return "not met";
    case ClassVerdict::CannotJudge:
        break;
    }
    return "cannot be judged through this reader";
}

ClassVerdict JudgeClass(const CardClass& cardClass, double minimumRate, bool busyOk,
                        std::optional<double> busCeiling) {
    // Tested before the ceiling, so a measured pass stands whatever the reader is said to carry.
    // For C10, a minimum of 9.5 with a ceiling of 8 cannot be judged; with a ceiling of 90 it is
    // not met.
    if (minimumRate >= cardClass.megabytesPerSecond && busyOk) {
        return ClassVerdict::Met;
    }
    // A reader that cannot carry the class's rate proves nothing about the card.
    if (busCeiling && *busCeiling < cardClass.megabytesPerSecond) {
        return ClassVerdict::CannotJudge;
    }
    return ClassVerdict::NotMet;
}

bool MeetsAppClass(const AppClass& app, double readIops, double writeIops, double sequentialRate) {
    return readIops >= app.readIops && writeIops >= app.writeIops &&
           sequentialRate >= app.megabytesPerSecond;
}

} // namespace quilvorn::engines
