#pragma once

#include "storage/aligned_buffer.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

namespace quilvorn::engines {

// Makes the surface stamps of the next run on a thread of its own while the caller writes the
// current one, so that a stamped write pass keeps up with one of a constant byte. Two buffers
// take turns: the one last handed out is never touched until the next call of stamps().
class StampAhead {
public:
    StampAhead(std::size_t bufferBytes, std::size_t alignment);
    StampAhead(const StampAhead&) = delete;
    StampAhead& operator=(const StampAhead&) = delete;
    ~StampAhead();

    // The stamps of `bytes` bytes from byte offset `offset` for run `run`: those made ahead
    // when they are what makeNext was asked for, else made now. Valid until the next call.
    std::span<std::byte> stamps(std::uint64_t offset, std::size_t bytes, std::uint64_t run);
    // Starts making what a later call of stamps() is expected to ask for.
    void makeNext(std::uint64_t offset, std::size_t bytes, std::uint64_t run);

private:
    struct Order {
        std::uint64_t offset = 0;
        std::size_t bytes = 0;
        std::uint64_t run = 0;
        bool operator==(const Order&) const = default;
    };

    void work();
    std::span<std::byte> spare(std::size_t bytes) {
        return m_buffers[1 - m_current].span().first(bytes);
    }

    std::array<storage::AlignedBuffer, 2> m_buffers;
    std::size_t m_current = 0;    // the buffer handed out last
    std::optional<Order> m_order; // asked for, made or being made in the spare buffer
    bool m_taken = false;         // the worker has started on m_order
    bool m_made = false;          // and finished it
    bool m_quit = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_thread; // last: starts after everything above exists
};

} // namespace quilvorn::engines
