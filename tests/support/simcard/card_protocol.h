#pragma once

// What the simulated card program and its fixture agree on: the files it serves and how it
// alters the bytes of a corrupt range.

#include <cstddef>

namespace quilvorn::testing {

// Reads of a corrupt range return the stored bytes XOR this mask, without an error.
inline constexpr std::byte kCorruptionMask{0x5A};

// The card image, advertisedBytes long, in the root of the mount.
inline constexpr const char* kCardFileName = "card";
// Request counters as text: "reads <n>\nwrites <n>\n".
inline constexpr const char* kStatsFileName = "stats";
// Commands written to it change the card while it is served: "size <bytes>\n" makes the card
// report that size from then on (0: pulled from its reader).
inline constexpr const char* kControlFileName = "control";

} // namespace quilvorn::testing
