/*
 * Fills one of two buffers with stamps on a worker thread while the caller uses the other.
 * makeNext() places an order, work() carries it out in the spare buffer, and stamps() swaps the
 * buffers, filling the new one itself if the order does not match. The order and its two flags are
 * shared under one mutex, but the filling runs outside it.
 */
#include "stamp_ahead.h"

#include "engines/diag/stamp_verify.h"

namespace quilvorn::engines {

StampAhead::StampAhead(std::size_t bufferBytes, std::size_t alignment)
    : m_buffers{storage::AlignedBuffer(bufferBytes, alignment),
                storage::AlignedBuffer(bufferBytes, alignment)},
      m_thread([this] { work(); }) {}

StampAhead::~StampAhead() {
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

std::span<std::byte> StampAhead::stamps(std::uint64_t offset, std::size_t bytes,
                                        std::uint64_t run) {
    const Order wanted{offset, bytes, run};
    std::unique_lock lock(m_mutex);
    // An order under way finishes first: its buffer is the one handed out now.
    m_changed.wait(lock, [&] { return !m_order || !m_taken || m_made; });
    const bool madeAhead = m_order && m_made && *m_order == wanted;
    // Dropping the order before unlocking keeps the worker from starting an unwanted one, which
    // would write into the wrong buffer after the swap.
    m_order.reset();
    m_taken = m_made = false;
    const std::span<std::byte> out = spare(bytes);
    m_current = 1 - m_current;
    lock.unlock();
    if (!madeAhead) {
        FillSurfaceStamps(out, offset, run);
    }
    return out;
}

void StampAhead::makeNext(std::uint64_t offset, std::size_t bytes, std::uint64_t run) {
    {
        std::unique_lock lock(m_mutex);
        // An order not yet started, or finished but never collected, is simply replaced; only one
        // being filled has to be waited for.
        m_changed.wait(lock, [&] { return !m_order || !m_taken || m_made; });
        m_order = Order{offset, bytes, run};
        m_taken = m_made = false;
    }
    m_changed.notify_all();
}

void StampAhead::work() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [&] { return m_quit || (m_order && !m_taken); });
        if (m_quit) {
            return;
        }
        const Order order = *m_order;
        // The spare buffer is chosen under the lock. Once m_taken is set, stamps() waits for
        // m_made before it swaps, so this buffer stays the worker's during the fill.
        const std::span<std::byte> out = spare(order.bytes);
        m_taken = true;
        lock.unlock();
        FillSurfaceStamps(out, order.offset, order.run);
        lock.lock();
        m_made = true;
        m_changed.notify_all();
    }
}

} // namespace quilvorn::engines
