#pragma once

// The bad sectors as file system blocks: the list `badblocks` writes (one block number a line),
// which `mke2fs -l` and `e2fsck -l` read, or CSV. A bad range counts every block it touches.
// Block numbers count from the card's first byte.

#include "engines/report/test_evidence.h"
#include "storage/host_file.h"

#include <cstdint>
#include <functional>
#include <string>

namespace quilvorn::engines {

// Block sizes the list takes: powers of two from 512 to 65536 bytes.
bool IsBadBlockSize(std::uint64_t blockSize);

// Calls each(block) for every bad block once, in increasing order.
void ForEachBadBlock(const TestEvidence& evidence, std::uint32_t blockSize,
                     const std::function<void(std::uint64_t)>& each);

// The CSV: a head row, then one row per bad range:
// first_block,last_block,first_sector,last_sector,pass,found
std::string BadBlocksCsv(const TestEvidence& evidence, std::uint32_t blockSize);

// Whether the path asks for CSV: its name ends in ".csv" (any case).
bool WantsCsv(const std::string& path);

// Writes the list at path (CSV when WantsCsv), beside its place and renamed there.
storage::Status WriteBadBlocks(const std::string& path, const TestEvidence& evidence,
                               std::uint32_t blockSize);

} // namespace quilvorn::engines
