/*
 * Decides what a card that may hold less than it advertises does with each address. runAt splits a
 * request into runs with one fate: stored at some place in the backing, dropped, or failed. read
 * and write walk those runs and move stored bytes through the backing; read then lays the write
 * cache over the result, and write updates it. ShapeProblem holds the rules that runAt and the
 * cache rely on; the constructor does not check them, so a shape must pass there first.
 */
#include "card_model.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quilvorn::testing {

namespace {

struct KindEntry {
    FakeKind kind;
    const char* name;
};
// The name tables serve both printing and parsing. A value without an entry prints as "?" and
// cannot be parsed.
constexpr KindEntry kKindNames[] = {{FakeKind::Wrap, "wrap"},
                                    {FakeKind::Limbo, "limbo"},
                                    {FakeKind::Window, "window"},
                                    {FakeKind::Chain, "chain"},
                                    {FakeKind::ErrorTail, "error-tail"}};

struct ReadBackEntry {
    LimboReadBack readBack;
    const char* name;
};
constexpr ReadBackEntry kReadBackNames[] = {{LimboReadBack::Zeros, "zeros"},
                                            {LimboReadBack::Ones, "ones"},
                                            {LimboReadBack::Garbage, "garbage"},
                                            {LimboReadBack::Error, "eio"}};

struct CacheEntry {
    CacheKind cache;
    const char* name;
};
constexpr CacheEntry kCacheNames[] = {
    {CacheKind::Recent, "recent"}, {CacheKind::Dropped, "dropped"}, {CacheKind::Loose, "loose"}};

std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

bool isPowerOfTwo(std::uint64_t value) {
    // Subtracting 1 flips the lowest set bit and all below it: 8 & 7 is 0, while 12 & 11 leaves 8.
    // Zero would pass that test, so it is excluded.
    return value != 0 && (value & (value - 1)) == 0;
}

} // namespace

const char* FakeKindName(FakeKind kind) {
    for (const auto& entry : kKindNames) {
        if (entry.kind == kind) {
            return entry.name;
        }
    }
    return "?";
}

const char* ReadBackName(LimboReadBack readBack) {
    for (const auto& entry : kReadBackNames) {
        if (entry.readBack == readBack) {
            return entry.name;
        }
    }
    return "?";
}

const char* CacheKindName(CacheKind cache) {
    for (const auto& entry : kCacheNames) {
        if (entry.cache == cache) {
            return entry.name;
        }
    }
    return "?";
}

// On an unknown name the caller's value stays as it was; the other parsers do the same.
bool ParseCacheKind(const std::string& text, CacheKind& cache) {
    for (const auto& entry : kCacheNames) {
        if (text == entry.name) {
            cache = entry.cache;
            return true;
        }
    }
    return false;
}

bool ParseFakeKind(const std::string& text, FakeKind& kind) {
    for (const auto& entry : kKindNames) {
        if (text == entry.name) {
            kind = entry.kind;
            return true;
        }
    }
    return false;
}

bool ParseReadBack(const std::string& text, LimboReadBack& readBack) {
    for (const auto& entry : kReadBackNames) {
        if (text == entry.name) {
            readBack = entry.readBack;
            return true;
        }
    }
    return false;
}

std::string ShapeProblem(const CardShape& shape) {
    if (shape.advertisedBytes == 0 || shape.advertisedBytes % CardModel::kSector != 0) {
        return "the advertised size must be a positive number of 512-byte sectors";
    }
    if (shape.realBytes % CardModel::kSector != 0 || shape.realBytes > shape.advertisedBytes) {
        return "the real size must be whole sectors and not above the advertised size";
    }
    if (shape.writeCacheBytes % CardModel::kSector != 0) {
        return "the write cache must be whole sectors";
    }
    // A loose slot is picked by a remainder over the cache's sector count, which must not be zero.
    if (shape.cacheKind == CacheKind::Loose && shape.writeCacheBytes == 0) {
        return "a loose cache needs a size";
    }
    // A real size of 0 means a card that stores all it advertises, so the kind and its parameters
    // are not looked at.
    if (shape.realBytes == 0) {
        return {};
    }
    // runAt subtracts the window from the real size and takes a remainder by it, hence both
    // bounds.
    if (shape.kind == FakeKind::Window &&
        (shape.windowBytes == 0 || shape.windowBytes > shape.realBytes ||
         shape.windowBytes % CardModel::kSector != 0)) {
        return "a window must be whole sectors, at most the real size";
    }
    // Only for a power of two is maskBytes - 1 a plain low-bit mask, and a mask below the real
    // size would leave some storage unreachable.
    if (shape.kind == FakeKind::Chain &&
        (!isPowerOfTwo(shape.maskBytes) || shape.maskBytes < shape.realBytes)) {
        return "a chain's mask must be a power of two at least the real size";
    }
    return {};
}

std::uint64_t StoreBytes(const CardShape& shape) {
    return shape.realBytes != 0 ? shape.realBytes : shape.advertisedBytes;
}

CardModel::CardModel(const CardShape& shape, CardBacking& backing)
    : m_shape(shape), m_backing(backing) {}

// Gives the fate of the address and how many bytes from there share it without a break, at most
// maxLength. Callers loop until the request is covered.
CardModel::Run CardModel::runAt(std::uint64_t offset, std::uint64_t maxLength) const {
    const std::uint64_t real = m_shape.realBytes;
    auto stored = [&](std::uint64_t at, std::uint64_t end) {
        return Run{Fate::Stored, at, std::min(maxLength, end - at)};
    };
    if (real == 0) {
        return stored(offset, m_shape.advertisedBytes);
    }
    switch (m_shape.kind) {
    case FakeKind::Wrap:
        // With 4096 real bytes, offset 9216 lands at 1024 and the run ends after 3072 bytes, where
        // the addresses start again at 0.
        return stored(offset % real, real);
    case FakeKind::Window:
        // Past the real end the addresses cycle through the window [real - W, real):
        //   |0 .......... real-W|window|real ... real+W|real+W ...
        //   |own .................... |= window ......|= window ...
        if (offset >= real) {
            const std::uint64_t start = real - m_shape.windowBytes;
            return stored(start + (offset - real) % m_shape.windowBytes, real);
        }
        return stored(offset, real);
    case FakeKind::Chain: {
        // With a mask of 8192 and 6144 real bytes, offset 15360 masks to 7168, which has no
        // storage: 1024 bytes are dropped, then 16384 masks to 0 and is stored again.
        const std::uint64_t masked = offset & (m_shape.maskBytes - 1);
        if (masked < real) {
            return stored(masked, real);
        }
        return Run{Fate::Dropped, 0, std::min(maxLength, m_shape.maskBytes - masked)};
    }
    case FakeKind::Limbo:
    case FakeKind::ErrorTail:
        if (offset < real) {
            return stored(offset, real);
        }
        return Run{m_shape.kind == FakeKind::Limbo ? Fate::Dropped : Fate::Failed, 0, maxLength};
    }
    return stored(offset, real);
}

void CardModel::fillReadBack(std::byte* out, std::size_t size, std::uint64_t offset) const {
    switch (m_shape.readBack) {
    case LimboReadBack::Zeros:
    case LimboReadBack::Error: // only cached sectors are read; they are laid over this
        std::memset(out, 0, size);
        return;
    case LimboReadBack::Ones:
        std::memset(out, 0xFF, size);
        return;
    case LimboReadBack::Garbage:
        // The same junk every time for the same address, as a dead page reads.
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint64_t at = offset + i;
            // One word covers 8 addresses and the remainder picks its byte: address 13 takes byte
            // 5 of word 1. The result does not depend on how requests are split.
            const std::uint64_t word = mix((at / 8) ^ 0x6a09e667f3bcc908ull);
            out[i] = static_cast<std::byte>(word >> (8 * (at % 8)));
        }
        return;
    }
}

const std::byte* CardModel::cachedFor(std::uint64_t sector, bool stored) const {
    if (m_shape.cacheKind == CacheKind::Loose) {
        // A loose cache answers only where there is no storage, with whatever was last written to
        // the slot. With 8 slots, sectors 1003 and 2011 share slot 3, so one can read back as the
        // other.
        if (stored) {
            return nullptr;
        }
        sector %= m_shape.writeCacheBytes / kSector;
    }
    const auto found = m_cache.find(sector);
    return found != m_cache.end() ? found->second.data.data() : nullptr;
}

void CardModel::remember(std::uint64_t sector, const std::byte* data, bool stored) {
    if (m_shape.cacheKind == CacheKind::Loose) {
        std::memcpy(m_cache[sector % (m_shape.writeCacheBytes / kSector)].data.data(), data,
                    kSector);
        return;
    }
    if (m_shape.cacheKind == CacheKind::Dropped && stored) {
        return;
    }
    CachedSector& entry = m_cache[sector];
    std::memcpy(entry.data.data(), data, kSector);
    // copies counts how often the sector stands in the queue, and the entry goes only with its
    // last place there. With room for two, writing A, B, A takes the first A off the queue but
    // keeps its data; writing C then removes B.
    ++entry.copies;
    m_cacheOrder.push_back(sector);
    while (m_cacheOrder.size() > m_shape.writeCacheBytes / kSector) {
        const std::uint64_t oldest = m_cacheOrder.front();
        m_cacheOrder.pop_front();
        const auto found = m_cache.find(oldest);
        if (--found->second.copies == 0) {
            m_cache.erase(found);
        }
    }
}

bool CardModel::hasStorage(std::uint64_t sector) const {
    // Aliased addresses count as having storage too, since runAt sends them to a stored place. A
    // sector never spans two runs, as the sizes are whole sectors.
    return runAt(sector * kSector, kSector).fate == Fate::Stored;
}

CardTransfer CardModel::read(std::byte* out, std::size_t size, std::uint64_t offset) {
    for (std::size_t done = 0; done < size;) {
        const Run run = runAt(offset + done, size - done);
        const std::uint64_t at = offset + done;
        switch (run.fate) {
        case Fate::Stored:
            if (!m_backing.readStored(out + done, run.length, run.stored)) {
                return {errno != 0 ? errno : EIO, at, 0};
            }
            break;
        case Fate::Dropped:
            // Such a run can be read only if all its sectors are cached; the first that is not
            // gives the error's address.
            if (m_shape.readBack == LimboReadBack::Error) {
                for (std::uint64_t s = at; s < at + run.length; s += kSector) {
                    if (cachedFor(s / kSector, false) == nullptr) {
                        return {EIO, s, 0};
                    }
                }
            }
            fillReadBack(out + done, run.length, at);
            break;
        case Fate::Failed:
            return {EIO, at, 0};
        }
        done += run.length;
    }
    // Cached sectors answer for the medium, also where a request covers them only in part.
    for (std::uint64_t sector = offset / kSector;
         !m_cache.empty() && sector * kSector < offset + size; ++sector) {
        const std::byte* cached = cachedFor(sector, hasStorage(sector));
        if (cached == nullptr) {
            continue;
        }
        const std::uint64_t begin = std::max(offset, sector * kSector);
        const std::uint64_t end = std::min(offset + size, (sector + 1) * kSector);
        // A request of 512 bytes at 256 takes the last 256 bytes of sector 0, then the first 256
        // of sector 1.
        std::memcpy(out + (begin - offset), cached + (begin % kSector), end - begin);
    }
    return {0, 0, size};
}

CardTransfer CardModel::write(const std::byte* data, std::size_t size, std::uint64_t offset) {
    // A request that touches a failing address fails whole and moves nothing.
    for (std::size_t done = 0; done < size;) {
        const Run run = runAt(offset + done, size - done);
        if (run.fate == Fate::Failed) {
            return {EIO, offset + done, 0};
        }
        done += run.length;
    }
    for (std::size_t done = 0; done < size;) {
        const Run run = runAt(offset + done, size - done);
        // Dropped runs are skipped without an error, so the write reports success for bytes that
        // no storage took.
        if (run.fate == Fate::Stored &&
            !m_backing.writeStored(data + done, run.length, run.stored)) {
            return {errno != 0 ? errno : EIO, offset + done, 0};
        }
        done += run.length;
    }
    // Reached only when all stored runs were written, so a failed write leaves the cache alone.
    if (m_shape.writeCacheBytes != 0) {
        // Whole sectors only: the loop device sends nothing else.
        for (std::uint64_t at = (offset + kSector - 1) / kSector * kSector;
             at + kSector <= offset + size; at += kSector) {
            // A write of 1024 bytes at 256 holds one whole sector, 512 to 1024, and only that one
            // is remembered.
            remember(at / kSector, data + (at - offset), hasStorage(at / kSector));
        }
    }
    return {0, 0, size};
}

} // namespace quilvorn::testing
