#include "support/simulated_media.h"

namespace quilvorn::testing {

std::optional<SimulatedCard> SimulatedCard::create(const SimCardConfig&, std::string* whyNot) {
    if (whyNot != nullptr) {
        *whyNot = "the simulated card is not built yet";
    }
    return std::nullopt;
}

SimulatedCard::SimulatedCard(SimulatedCard&&) noexcept = default;
SimulatedCard& SimulatedCard::operator=(SimulatedCard&&) noexcept = default;
SimulatedCard::~SimulatedCard() = default;

const std::string& SimulatedCard::devicePath() const {
    return m_loop->devicePath();
}

} // namespace quilvorn::testing
