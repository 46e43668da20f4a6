#pragma once

#include "results/bench_result_json.h"

namespace quilvorn::cli {

using results::JsonLine;

} // namespace quilvorn::cli
