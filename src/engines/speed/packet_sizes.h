#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quilvorn::engines {

// One packet size of the data packet test, with the names the report and the packet chart use.
struct PacketSize {
    std::uint32_t bytes;
    const char* reportName;
    const char* chartLabel;
};

inline constexpr std::size_t kPacketSizeCount = 10;

inline constexpr std::array<PacketSize, kPacketSizeCount> kPacketSizes{{
    {8192, "8k Bytes", "8k"},
    {16384, "16k Bytes", "16k"},
    {32768, "32k Bytes", "32k"},
    {65536, "64k Bytes", "64k"},
    {131072, "128k Bytes", "128k"},
    {262144, "256k Bytes", "256k"},
    {524288, "512k Bytes", "512k"},
    {1048576, "1M Bytes", "1M"},
    {2097152, "2M Bytes", "2M"},
    {4194304, "4M Bytes", "4M"},
}};

// Every pass moves 512 KiB, or one packet where the packet is larger.
inline constexpr std::uint32_t kBytesPerPass = 524288;

constexpr std::uint32_t TransfersPerPass(std::uint32_t packetBytes) {
    const std::uint32_t n = kBytesPerPass / packetBytes;
    return n < 2 ? 1 : n;
}

// Read and write rate of packet size i at 2i and 2i + 1, in MB/s (1 MB = 1,000,000 bytes).
using PacketResults = std::array<double, 2 * kPacketSizeCount>;

} // namespace quilvorn::engines
