#pragma once

// Register values of known SD cards and of a typical fake, as an SD host shows them in sysfs,
// composed from the SD layouts (the last byte of CID and CSD is the CRC7 and end bit, as the
// card sends it).

#include "support/sysfs_tree.h"

#include <string>

namespace quilvorn::testing::known_cards {

struct KnownCard {
    const char* what;
    const char* cid;
    const char* csd;
    const char* ssr;
};

constexpr KnownCard kSanDiskUltra32 = {
    "SanDisk Ultra 32 GB microSDHC", "035344534c333247801a2b3c4d013655",
    "400e00325b590000edc87f800a40000b",
    "8000000000000000040090001028190a00000000000100000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"};
constexpr KnownCard kSamsungEvoPlus64 = {
    "Samsung EVO Plus 64 GB microSDXC", "1b534d4542315154308f9e2a110153ab",
    "400e00325b590001d1ef7f800a400063",
    "8000000000000000040090001028391e00000000000200000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"};
constexpr KnownCard kKingstonCanvas32 = {
    "Kingston Canvas Select 32 GB microSDHC", "4134325344333247300042d2f1014b4d",
    "400e00325b590000e8f77f800a400039",
    "8000000000000000040090001028190a00000000000100000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"};
constexpr KnownCard kSanDisk2GbSdsc = {
    "SanDisk 2 GB SD (CSD version 1)", "03534453553032478000a1b2c3009cf7",
    "002600325f5a03b27fffff801280004b",
    "8000000000000000020070000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"};
// A typical fake: no maker, serial 0, a CSD that claims 128 GB over a few GB of flash.
constexpr KnownCard kFake128 = {"fake 128 GB", "00000053443132381000000000017187",
                                "400e00325b590003b5ff7f800a4000d1",
                                "8000000000000000040090000000391e00000000000200000000000000000000"
                                "0000000000000000000000000000000000000000000000000000000000000000"};

// An SD host with the card's registers; the kernel shows the serial decoded beside them.
inline void WriteRegisters(SysfsTree& tree, const std::string& disk, const KnownCard& card) {
    tree.setAttribute(disk, "device/cid", card.cid);
    tree.setAttribute(disk, "device/csd", card.csd);
    tree.setAttribute(disk, "device/ssr", card.ssr);
    tree.setAttribute(disk, "device/serial", "0x" + std::string(card.cid).substr(18, 8));
}

} // namespace quilvorn::testing::known_cards
