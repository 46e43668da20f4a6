#pragma once

// How a counterfeit card lays its advertised addresses on the storage it really has, and the
// write cache some of them put in front. Shared by the simulated card server and the in-memory
// device, so that both fake alike.
//
//   kind        address x below advertised            real capacity
//   wrap        stored at x mod real                   real
//   limbo       x < real: x; else dropped              real
//   window      x < real: x; else in [real-W, real)    real (the window's end)
//   chain       y = x mod mask; y < real: y; else      real
//               dropped
//   errorTail   x < real: x; else EIO                  real
//
// Dropped writes vanish; reads of a dropped address give the chosen read-back. A write cache
// of writeCacheBytes answers some reads with what was written, as a card's RAM buffer does:
//
//   cache kind  what it keeps                             what it answers
//   recent      the last written sectors, oldest first    reads of them
//               out
//   dropped     the same, of writes that found no         reads of them; writes to real
//               storage only                              storage never push them out
//   loose       one slot per sector number modulo its     reads of an address with no
//               size, taking every write                  storage: the slot, whoever wrote it

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace quilvorn::testing {

enum class FakeKind { Wrap, Limbo, Window, Chain, ErrorTail };
enum class LimboReadBack { Zeros, Ones, Garbage, Error };
enum class CacheKind { Recent, Dropped, Loose };

// Names on the card server's command line: "wrap", "limbo", "window", "chain", "error-tail";
// "zeros", "ones", "garbage", "eio"; "recent", "dropped", "loose".
const char* FakeKindName(FakeKind kind);
const char* ReadBackName(LimboReadBack readBack);
const char* CacheKindName(CacheKind cache);
bool ParseFakeKind(const std::string& text, FakeKind& kind);
bool ParseReadBack(const std::string& text, LimboReadBack& readBack);
bool ParseCacheKind(const std::string& text, CacheKind& cache);

struct CardShape {
    std::uint64_t advertisedBytes = 0;
    std::uint64_t realBytes = 0; // 0: every address is its own (a genuine card)
    FakeKind kind = FakeKind::Wrap;
    LimboReadBack readBack = LimboReadBack::Zeros; // limbo and chain
    std::uint64_t windowBytes = 0;                 // window
    std::uint64_t maskBytes = 0;                   // chain: a power of two
    std::uint64_t writeCacheBytes = 0;             // 0: no cache
    CacheKind cacheKind = CacheKind::Recent;
};

// How long a request takes at the least: a fixed delay plus its size at the bandwidth of its
// direction (0: unlimited). The card's timeline (card_timing.h) holds requests to it.
struct CardPace {
    std::uint32_t delayUsPerRequest = 0;
    std::uint64_t readBytesPerSecond = 0;
    std::uint64_t writeBytesPerSecond = 0;
};

// Why a shape cannot be served, or empty.
std::string ShapeProblem(const CardShape& shape);

// The bytes the store behind the card needs.
std::uint64_t StoreBytes(const CardShape& shape);

// The store the model keeps its bytes in: pread/pwrite on a file or a vector in memory.
class CardBacking {
public:
    virtual ~CardBacking() = default;
    // Whole transfers; false (errno set) when the store failed.
    virtual bool readStored(std::byte* out, std::size_t size, std::uint64_t stored) = 0;
    virtual bool writeStored(const std::byte* data, std::size_t size, std::uint64_t stored) = 0;
};

struct CardTransfer {
    int error = 0;             // errno, 0 on success; a failing transfer moves nothing
    std::uint64_t errorAt = 0; // first failing byte offset
    std::size_t moved = 0;     // bytes moved
};

class CardModel {
public:
    static constexpr std::size_t kSector = 512;

    CardModel(const CardShape& shape, CardBacking& backing);

    // Transfers inside the advertised size, in whole 512-byte sectors.
    CardTransfer read(std::byte* out, std::size_t size, std::uint64_t offset);
    CardTransfer write(const std::byte* data, std::size_t size, std::uint64_t offset);

private:
    enum class Fate { Stored, Dropped, Failed };
    struct Run {
        Fate fate = Fate::Stored;
        std::uint64_t stored = 0;
        std::uint64_t length = 0;
    };
    // The longest run from offset (at most maxLength) that lands on the store in one piece,
    // or is dropped or fails as a whole.
    Run runAt(std::uint64_t offset, std::uint64_t maxLength) const;
    void fillReadBack(std::byte* out, std::size_t size, std::uint64_t offset) const;
    // The cached sector that answers a read of this sector, if any; stored: whether the
    // sector has storage of its own.
    const std::byte* cachedFor(std::uint64_t sector, bool stored) const;
    void remember(std::uint64_t sector, const std::byte* data, bool stored);
    bool hasStorage(std::uint64_t sector) const;

    struct CachedSector {
        std::array<std::byte, kSector> data{};
        std::uint64_t copies = 0; // entries of m_cacheOrder naming this sector
    };

    CardShape m_shape;
    CardBacking& m_backing;
    std::deque<std::uint64_t> m_cacheOrder;                  // sector numbers, oldest write first
    std::unordered_map<std::uint64_t, CachedSector> m_cache; // loose: keyed by slot
};

} // namespace quilvorn::testing
