#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace quilvorn::gui {

// Transfers of the Inspect page move 512 KiB at a time.
inline constexpr std::size_t kPieceBytes = 524288;

// What a transfer on its own thread shares with the page while it runs.
struct TransferGauge {
    std::atomic<std::uint64_t> moved{0}; // bytes moved so far, for the silence watch
    std::atomic<bool> stop{false};       // set by the page: no further piece
};

// Moves totalBytes in pieces of at most kPieceBytes. Before each piece, progress receives
// (bytes moved so far) x 100 / totalBytes; then piece(offset, length) runs. Stops at the first
// piece that fails, or before the next one once gauge.stop is set; true when every piece
// succeeded. A window of n whole pieces thus shows 0, 100/n, ... (n - 1) x 100/n and never 100.
bool TransferInPieces(std::uint64_t totalBytes, TransferGauge& gauge,
                      const std::function<void(int percent)>& progress,
                      const std::function<bool(std::uint64_t offset, std::size_t length)>& piece);
// The same without anyone watching.
bool TransferInPieces(std::uint64_t totalBytes, const std::function<void(int percent)>& progress,
                      const std::function<bool(std::uint64_t offset, std::size_t length)>& piece);

} // namespace quilvorn::gui
