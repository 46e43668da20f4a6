#pragma once

#include <QFont>

namespace quilvorn::charts {

// A sans-serif font ("Arial" where installed, else a metric-compatible or similar face) whose
// line height (ascent + descent) is at most cellHeightPx pixels, as close to it as the face
// allows. cellHeightPx must be at least 1.
QFont chartFont(int cellHeightPx);

} // namespace quilvorn::charts
