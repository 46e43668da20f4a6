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

bool touches(const std::vector<CardRange>& ranges, std::uint64_t begin, std::uint64_t end) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const CardRange& range) {
        return range.begin < end && begin < range.end;
    });
}

// Moves size bytes at offset in runs that each end at the real capacity, where the addresses
// wrap. move(done, chunk, stored) moves one run and answers as pread/pwrite do.
template <typename Move>
int throughAliases(std::uint64_t realBytes, std::size_t size, std::uint64_t offset, Move move) {
    for (std::size_t done = 0; done < size;) {
        const std::uint64_t stored = (offset + done) % realBytes;
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - done, realBytes - stored));
        const ssize_t n = move(done, chunk, stored);
        if (n <= 0) {
            return n < 0 ? -errno : -EIO;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<int>(size);
}

} // namespace

CardStore::~CardStore() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::uint64_t CardStore::realBytes() const {
    return m_options.realBytes != 0 ? m_options.realBytes : m_options.advertisedBytes;
}

std::string CardStore::open() {
    // Fixed now: a card that later reports another size keeps its store.
    m_options.realBytes = realBytes();
    m_fd = ::open(m_options.storeDirectory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        return "cannot make the store in " + m_options.storeDirectory + ": " + std::strerror(errno);
    }
    if (::ftruncate(m_fd, static_cast<off_t>(realBytes())) != 0) {
        return std::string("cannot size the store: ") + std::strerror(errno);
    }
    return {};
}

void CardStore::trace(const char* op, std::uint64_t offset, std::size_t size, int result) const {
    if (m_options.trace) {
        std::fprintf(stderr, "quilvorn-simcard: %s %llu+%zu -> %d\n", op,
                     static_cast<unsigned long long>(offset), size, result);
    }
}

void CardStore::pace(std::chrono::steady_clock::time_point start, std::size_t size) const {
    std::chrono::microseconds least(m_options.delayUsPerRequest);
    if (m_options.bandwidthBytesPerSecond != 0) {
        least += std::chrono::microseconds(size * 1'000'000ull / m_options.bandwidthBytesPerSecond);
    }
    std::this_thread::sleep_until(start + least);
}

// Addresses past the real capacity alias the start again, as on a counterfeit stick:
//
//   advertised: |0 ........ real|real ...... 2*real|...
//   stored at:  |0 ........ real|0 ......... real  |...
int CardStore::read(char* out, std::size_t size, std::uint64_t offset) {
    const auto start = std::chrono::steady_clock::now();
    ++m_readRequests;
    if (offset >= m_options.advertisedBytes) {
        return 0;
    }
    size =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, m_options.advertisedBytes - offset));
    const int result =
        touches(m_options.readErrors, offset, offset + size)
            ? -EIO
            : throughAliases(realBytes(), size, offset,
                             [&](std::size_t done, std::size_t chunk, std::uint64_t stored) {
                                 return ::pread(m_fd, out + done, chunk,
                                                static_cast<off_t>(stored));
                             });
    if (result > 0) {
        for (const CardRange& range : m_options.corrupt) {
            const std::uint64_t from = std::max(offset, range.begin);
            const std::uint64_t to = std::min(offset + size, range.end);
            for (std::uint64_t at = from; at < to; ++at) {
                out[at - offset] =
                    static_cast<char>(static_cast<std::byte>(out[at - offset]) ^ kCorruptionMask);
            }
        }
    }
    trace("read", offset, size, result);
    pace(start, size);
    return result;
}

int CardStore::write(const char* data, std::size_t size, std::uint64_t offset) {
    const auto start = std::chrono::steady_clock::now();
    ++m_writeRequests;
    if (offset >= m_options.advertisedBytes) {
        return -ENOSPC;
    }
    size =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, m_options.advertisedBytes - offset));
    const int result =
        touches(m_options.writeErrors, offset, offset + size)
            ? -EIO
            : throughAliases(realBytes(), size, offset,
                             [&](std::size_t done, std::size_t chunk, std::uint64_t stored) {
                                 return ::pwrite(m_fd, data + done, chunk,
                                                 static_cast<off_t>(stored));
                             });
    trace("write", offset, size, result);
    pace(start, size);
    return result;
}

} // namespace quilvorn::testing
