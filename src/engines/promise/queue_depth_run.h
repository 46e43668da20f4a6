#pragma once

// Transfers at a queue depth above 1: as many threads as the depth, each issuing one transfer at
// a time through the same device, so that the device has that many in flight. Plain reads and
// writes on threads need nothing from the kernel beyond what every transfer uses (io_uring may
// be switched off, libaio needs its own path round the device), and a card's few thousand
// transfers a second leave the threads' wake-ups far below what is measured.

#include <functional>
#include <optional>

namespace quilvorn::engines {

// Runs transfer(worker) on `depth` threads at once, each repeating it until it returns false.
// Returns the seconds from the first transfer's start to the last one's end (the threads are
// made before); nullopt when not all threads could be made (nothing ran then).
std::optional<double> RunAtDepth(unsigned depth,
                                 const std::function<bool(unsigned worker)>& transfer);

} // namespace quilvorn::engines
