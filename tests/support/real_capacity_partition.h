#pragma once

// What a fake card given one partition of its real capacity must show, whichever way it got
// it (the window's offer after Check capacity, or the command quilvorn-cli prints): the
// kernel's partition 1 from 1 MiB up to the last whole MiB of the real storage, the card's DOS
// table saying the same, a file system of the asked type on the partition that its fsck
// accepts, and a file that nearly fills it reading back unchanged from the card.

#include <cstdint>
#include <string>

namespace quilvorn::testing {

// disk: the card's whole-disk node (a symlink to it will do); fileSystem: blkid's TYPE
// ("vfat"). Empty when all holds, else what does not. The file goes through mtools, as this
// kernel may lack the FAT driver to mount it (vfat only).
std::string CheckRealCapacityPartition(const std::string& disk, std::uint64_t realBytes,
                                       const std::string& fileSystem);

} // namespace quilvorn::testing
