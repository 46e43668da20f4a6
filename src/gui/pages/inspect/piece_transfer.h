#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace quilvorn::gui {

// Transfers of the Inspect page move 512 KiB at a time.
inline constexpr std::size_t kPieceBytes = 524288;

// Runs work on a thread of its own and returns its result. Meanwhile the calling (window)
// thread handles its pending events except the user's input, which waits: windows repaint
// while a read hangs in the kernel, and nothing the user does runs in between. Off the
// window thread, or when no thread can be started, work runs in place.
bool RunOffWindowThread(const std::function<bool()>& work);

// Moves totalBytes in pieces of at most kPieceBytes. Before each piece, progress receives
// (bytes moved so far) x 100 / totalBytes; then piece(offset, length) runs through
// RunOffWindowThread. Stops at the first piece that fails; true when every piece succeeded.
// A window of n whole pieces thus shows 0, 100/n, ... (n - 1) x 100/n and never 100.
bool TransferInPieces(std::uint64_t totalBytes, const std::function<void(int percent)>& progress,
                      const std::function<bool(std::uint64_t offset, std::size_t length)>& piece);

} // namespace quilvorn::gui
