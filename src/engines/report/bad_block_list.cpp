/*
 * Turns the bad sector ranges of a test into file system block numbers and saves them in one of
 * two forms, chosen from the path. The CSV keeps one row per recorded range and is built whole in
 * memory. The plain list takes the merged ranges, expands them block by block through
 * ForEachBadBlock and sends the lines through ChunkWriter to the open file.
 */
#include "engines/report/bad_block_list.h"

#include "engines/report/csv_field.h"

#include <algorithm>
#include <cctype>

namespace quilvorn::engines {

namespace {

// Collects text and writes it out in pieces, so that a list of millions of blocks never sits
// in memory whole.
class ChunkWriter {
public:
    explicit ChunkWriter(int fd) : m_fd(fd) {}
    bool add(const std::string& text) {
        m_text += text;
        return m_text.size() < kChunk || flush();
    }
    bool flush() {
        const bool ok = storage::WriteAll(m_fd, m_text.data(), m_text.size()).has_value();
        // The text is dropped even when the write failed, so a later call may succeed: the caller
        // has to remember the first false.
        m_text.clear();
        return ok;
    }

private:
    static constexpr std::size_t kChunk = 1 << 20;
    int m_fd;
    std::string m_text;
};

} // namespace

bool IsBadBlockSize(std::uint64_t blockSize) {
    // Zero fails the lower bound. A power of two shares no bit with the number below it: 4096 &
    // 4095 is 0, while 1536 & 1535 is 1024.
    return blockSize >= 512 && blockSize <= 65536 && (blockSize & (blockSize - 1)) == 0;
}

void ForEachBadBlock(const TestEvidence& evidence, std::uint32_t blockSize,
                     const std::function<void(std::uint64_t)>& each) {
    if (blockSize == 0) {
        return;
    }
    // Block 0 is a real block, so last alone cannot tell that nothing was named yet.
    bool any = false;
    std::uint64_t last = 0;
    const std::uint64_t sector = evidence.sectorSize;
    for (const auto& [firstSector, endSector] : MergedSectors(evidence.badRanges)) {
        const std::uint64_t end = endSector * sector;
        // Two ranges apart by less than a block share one: it is named once.
        std::uint64_t block = firstSector * sector / blockSize;
        // With 512-byte sectors and 4096-byte blocks, sectors 1-2 name block 0; sectors 5-8 start
        // in block 0 too, so they go on from block 1.
        if (any && block <= last) {
            block = last + 1;
        }
        for (; block <= (end - 1) / blockSize; ++block) {
            each(block);
            last = block;
            any = true;
        }
    }
}

std::string BadBlocksCsv(const TestEvidence& evidence, std::uint32_t blockSize) {
    std::string out = "first_block,last_block,first_sector,last_sector,pass,found\n";
    for (const BadRange& range : evidence.badRanges) {
        const std::uint64_t first = range.firstSector * evidence.sectorSize;
        const std::uint64_t end = first + range.sectors * evidence.sectorSize;
        // end is exclusive, hence the - 1: sectors 10-12 of 512 bytes are bytes 5120-6655, which
        // is block 1 to block 1 at 4096.
        out += std::to_string(first / blockSize) + "," + std::to_string((end - 1) / blockSize) +
               "," + std::to_string(range.firstSector) + "," +
               std::to_string(range.firstSector + range.sectors - 1) + "," + CsvField(range.pass) +
               "," + CsvField(range.found) + "\n";
    }
    return out;
}

bool WantsCsv(const std::string& path) {
    std::string tail = path.size() >= 4 ? path.substr(path.size() - 4) : path;
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".csv";
}

storage::Status WriteBadBlocks(const std::string& path, const TestEvidence& evidence,
                               std::uint32_t blockSize) {
    if (WantsCsv(path)) {
        const std::string text = BadBlocksCsv(evidence, blockSize);
        return storage::SaveHostFile(path, [&](int fd) {
            return storage::WriteAll(fd, text.data(), text.size()).has_value();
        });
    }
    return storage::SaveHostFile(path, [&](int fd) {
        ChunkWriter out(fd);
        bool ok = true;
        ForEachBadBlock(evidence, blockSize, [&](std::uint64_t block) {
            // After a failed write ok stays false: the walk runs on, but nothing more is added or
            // flushed.
            ok = ok && out.add(std::to_string(block) + "\n");
        });
        return ok && out.flush();
    });
}

} // namespace quilvorn::engines
