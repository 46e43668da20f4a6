#pragma once

// The medium behind the simulated card: a sparse temporary file of the real capacity, seen
// through the advertised size with wrap-around, error ranges, corrupt ranges and pacing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quilvorn::testing {

struct CardRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0; // exclusive
};

struct CardOptions {
    std::uint64_t advertisedBytes = 0;
    std::uint64_t realBytes = 0; // 0: the advertised size
    std::vector<CardRange> readErrors;
    std::vector<CardRange> writeErrors;
    std::vector<CardRange> corrupt;
    std::uint32_t delayUsPerRequest = 0;
    std::uint64_t bandwidthBytesPerSecond = 0; // 0: unlimited
    std::string storeDirectory = "/tmp";
    bool trace = false; // one line per request on stderr
};

class CardStore {
public:
    explicit CardStore(CardOptions options) : m_options(std::move(options)) {}
    CardStore(const CardStore&) = delete;
    CardStore& operator=(const CardStore&) = delete;
    ~CardStore();

    // Makes the backing file: unnamed (O_TMPFILE), so nothing is left when the server dies.
    // Returns an error text, empty on success.
    std::string open();

    // Each returns the bytes moved or a negative errno, as FUSE wants. A request that touches
    // an error range fails whole and moves nothing.
    int read(char* out, std::size_t size, std::uint64_t offset);
    int write(const char* data, std::size_t size, std::uint64_t offset);

    std::uint64_t advertisedBytes() const { return m_options.advertisedBytes; }
    // From now on the card reports this size; what it stores stays where it is.
    void setAdvertisedBytes(std::uint64_t sizeBytes) { m_options.advertisedBytes = sizeBytes; }
    std::uint64_t readRequests() const { return m_readRequests; }
    std::uint64_t writeRequests() const { return m_writeRequests; }

private:
    std::uint64_t realBytes() const;
    void trace(const char* op, std::uint64_t offset, std::size_t size, int result) const;
    // Holds the request until it has taken the delay plus its size at the bandwidth.
    void pace(std::chrono::steady_clock::time_point start, std::size_t size) const;

    CardOptions m_options;
    int m_fd = -1;
    std::uint64_t m_readRequests = 0;
    std::uint64_t m_writeRequests = 0;
};

} // namespace quilvorn::testing
