/*
 * Stamps a result with the program's name and version and the current UTC time, then has WithCard
 * add the card at the device path.
 */
#include "card_json.h"

#include "quilvorn_version.h"
#include "results/time_text.h"

#include <chrono>

namespace quilvorn::cli {

nlohmann::json WithProgramAndCard(nlohmann::json result, const std::string& devicePath,
                                  const storage::SystemRoots& roots) {
    result["program"] = "quilvorn-cli " QUILVORN_VERSION;
    result["time"] = results::IsoUtc(std::chrono::system_clock::now());
    return WithCard(std::move(result), devicePath, roots);
}

} // namespace quilvorn::cli
