/*
 * Splits a byte count into consecutive pieces and runs a callback for each on the calling thread,
 * sharing progress and a stop flag through the gauge.
 */
#include "gui/pages/inspect/piece_transfer.h"

#include <algorithm>

namespace quilvorn::gui {

bool TransferInPieces(std::uint64_t totalBytes, TransferGauge& gauge,
                      const std::function<void(int percent)>& progress,
                      const std::function<bool(std::uint64_t offset, std::size_t length)>& piece) {
    // A total of zero skips the loop and returns true, so the division below never sees zero.
    for (std::uint64_t done = 0; done < totalBytes;) {
        if (gauge.stop.load()) {
            return false;
        }
        progress(static_cast<int>(done * 100 / totalBytes));
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, totalBytes - done));
        if (!piece(done, length)) {
            return false;
        }
        done += length;
        // Counted only after the piece succeeded, and added rather than set: a gauge used for a
        // write and its read-back keeps growing.
        gauge.moved.fetch_add(length);
    }
    return true;
}

bool TransferInPieces(std::uint64_t totalBytes, const std::function<void(int percent)>& progress,
                      const std::function<bool(std::uint64_t offset, std::size_t length)>& piece) {
    TransferGauge gauge;
    return TransferInPieces(totalBytes, gauge, progress, piece);
}

} // namespace quilvorn::gui
