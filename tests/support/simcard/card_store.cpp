/*
 * Serves card requests by clipping them to the advertised size, failing those that touch an error
 * range and passing the rest to the card model. The model is handed this object as its backing, so
 * stored bytes come back through readStored and writeStored. Corruption is applied to the reply,
 * and the request then sleeps until the timing says it is done. open must succeed before the first
 * request, and nothing here locks, so requests must come one at a time.
 */
#include "card_store.h"

#include "support/simcard/card_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace quilvorn::testing {

namespace {

// Both ranges are half-open, so neighbours do not touch: with an error range of 4096 to 8192, a
// request for 3584 to 4096 passes, while 3584 to 4608 fails.
bool touches(const std::vector<CardRange>& ranges, std::uint64_t begin, std::uint64_t end) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const CardRange& range) {
        return range.begin < end && begin < range.end;
    });
}

// Moves size bytes at offset of the store, as a whole; false with errno when it cannot.
template <typename Move> bool moveWhole(std::size_t size, Move move) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = move(done);
        if (n <= 0) {
            // A transfer of 0 bytes is no error to the system call and leaves errno alone, so EIO
            // is set here lest a stale value be passed on.
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int answer(const CardTransfer& transfer) {
    return transfer.error != 0 ? -transfer.error : static_cast<int>(transfer.moved);
}

} // namespace

// m_options is declared before the other members and so is built first; they read from it, because
// the parameter has been moved from by then.
CardStore::CardStore(CardOptions options)
    : m_options(std::move(options)), m_model(m_options.shape, *this),
      m_timing(m_options.pace, m_options.writeTiming) {}

CardStore::~CardStore() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::string CardStore::open() {
    if (const std::string problem = ShapeProblem(m_options.shape); !problem.empty()) {
        return problem;
    }
    if (const std::string problem = TimingProblem(m_options.writeTiming); !problem.empty()) {
        return problem;
    }
    m_fd = ::open(m_options.storeDirectory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        return "cannot make the store in " + m_options.storeDirectory + ": " + std::strerror(errno);
    }
    // The length makes parts never written read as zeros; without it pread would meet the end of
    // the file and moveWhole would fail with EIO.
    if (::ftruncate(m_fd, static_cast<off_t>(StoreBytes(m_options.shape))) != 0) {
        return std::string("cannot size the store: ") + std::strerror(errno);
    }
    return {};
}

bool CardStore::readStored(std::byte* out, std::size_t size, std::uint64_t stored) {
    return moveWhole(size, [&](std::size_t done) {
        return ::pread(m_fd, out + done, size - done, static_cast<off_t>(stored + done));
    });
}

bool CardStore::writeStored(const std::byte* data, std::size_t size, std::uint64_t stored) {
    return moveWhole(size, [&](std::size_t done) {
        return ::pwrite(m_fd, data + done, size - done, static_cast<off_t>(stored + done));
    });
}

void CardStore::trace(const char* op, std::uint64_t offset, std::size_t size, int result) const {
    if (m_options.trace) {
        std::fprintf(stderr, "quilvorn-simcard: %s %llu+%zu -> %d\n", op,
                     static_cast<unsigned long long>(offset), size, result);
    }
}

int CardStore::read(char* out, std::size_t size, std::uint64_t offset) {
    const auto start = std::chrono::steady_clock::now();
    ++m_readRequests;
    if (offset >= advertisedBytes()) {
        return 0;
    }
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, advertisedBytes() - offset));
    int result = touches(m_options.readErrors, offset, offset + size)
                     ? -EIO
                     : answer(m_model.read(reinterpret_cast<std::byte*>(out), size, offset));
    if (result > 0) {
        for (const CardRange& range : m_options.corrupt) {
            // For 1024 bytes read at 1024 and a range of 1536 to 4096, from is 1536 and to is
            // 2048, so out[512] to out[1023] change. The store keeps the unaltered bytes.
            const std::uint64_t from = std::max(offset, range.begin);
            const std::uint64_t to = std::min(offset + size, range.end);
            for (std::uint64_t at = from; at < to; ++at) {
                out[at - offset] =
                    static_cast<char>(static_cast<std::byte>(out[at - offset]) ^ kCorruptionMask);
            }
        }
    }
    trace("read", offset, size, result);
    // start was taken before the work, so the time spent on the store counts towards the card's
    // own; a request failed by an error range is held just as long.
    std::this_thread::sleep_until(m_timing.finish(start, size, false));
    return result;
}

int CardStore::write(const char* data, std::size_t size, std::uint64_t offset) {
    const auto start = std::chrono::steady_clock::now();
    ++m_writeRequests;
    if (offset >= advertisedBytes()) {
        return -ENOSPC;
    }
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, advertisedBytes() - offset));
    const int result =
        touches(m_options.writeErrors, offset, offset + size)
            ? -EIO
            : answer(m_model.write(reinterpret_cast<const std::byte*>(data), size, offset));
    trace("write", offset, size, result);
    std::this_thread::sleep_until(m_timing.finish(start, size, true));
    return result;
}

} // namespace quilvorn::testing
