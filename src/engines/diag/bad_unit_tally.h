#pragma once

#include "engines/diag/diag_job.h"

#include <cstdint>
#include <set>

namespace quilvorn::engines {

// The bad units of a run, each counted once: a sector that fails on write and again on read
// (or in the next cycle) is one bad sector, a block in quick mode one bad block. A run ends
// after at most ErrLimit + 1 error events, so the set stays small.
class BadUnitTally {
public:
    void add(const DiagErrorInfo& error) {
        ++m_events;
        m_units.insert(error.sector);
    }
    [[nodiscard]] std::uint64_t distinct() const { return m_units.size(); }
    [[nodiscard]] std::uint64_t events() const { return m_events; } // what ErrorEndsRun counts

private:
    std::set<std::uint64_t> m_units; // first sector of each bad unit
    std::uint64_t m_events = 0;
};

} // namespace quilvorn::engines
