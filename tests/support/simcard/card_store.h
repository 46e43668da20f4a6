#pragma once

// The medium behind the simulated card: a sparse temporary file of the real capacity, seen
// through the advertised size as the card model lays it out (card_model.h), with error ranges,
// corrupt ranges and pacing on top.

#include "card_model.h"
#include "card_timing.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quilvorn::testing {

struct CardRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0; // exclusive
};

struct CardOptions {
    CardShape shape;
    std::vector<CardRange> readErrors;
    std::vector<CardRange> writeErrors;
    std::vector<CardRange> corrupt;
    CardPace pace;
    CardWriteTiming writeTiming;
    std::string storeDirectory = "/tmp";
    bool trace = false; // one line per request on stderr
};

class CardStore : private CardBacking {
public:
    explicit CardStore(CardOptions options);
    CardStore(const CardStore&) = delete;
    CardStore& operator=(const CardStore&) = delete;
    ~CardStore() override;

    // Makes the backing file: unnamed (O_TMPFILE), so nothing is left when the server dies.
    // Returns an error text, empty on success.
    std::string open();

    // Each returns the bytes moved or a negative errno, as FUSE wants. A request that touches
    // an error range fails whole and moves nothing.
    int read(char* out, std::size_t size, std::uint64_t offset);
    int write(const char* data, std::size_t size, std::uint64_t offset);

    std::uint64_t advertisedBytes() const { return m_options.shape.advertisedBytes; }
    // From now on the card reports this size; what it stores, and where, stays as the card
    // model laid it out when it was made.
    void setAdvertisedBytes(std::uint64_t sizeBytes) {
        m_options.shape.advertisedBytes = sizeBytes;
    }
    std::uint64_t readRequests() const { return m_readRequests; }
    std::uint64_t writeRequests() const { return m_writeRequests; }

private:
    bool readStored(std::byte* out, std::size_t size, std::uint64_t stored) override;
    bool writeStored(const std::byte* data, std::size_t size, std::uint64_t stored) override;
    void trace(const char* op, std::uint64_t offset, std::size_t size, int result) const;

    CardOptions m_options;
    CardModel m_model;
    CardTiming m_timing;
    int m_fd = -1;
    std::uint64_t m_readRequests = 0;
    std::uint64_t m_writeRequests = 0;
};

} // namespace quilvorn::testing
