#pragma once

// The SD card's own registers as an SD host shows them in sysfs (hex text, the register's
// highest bit first), decoded. Values are the card's claims: nothing here is checked against
// what the card does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilvorn::storage {

// Card identification (CID, 128 bits).
struct CardCid {
    unsigned manufacturerId = 0; // MID
    std::string oemId;           // OID: two characters, as stored
    std::string productName;     // PNM: five characters, as stored
    unsigned revisionMajor = 0;  // PRV, BCD n.m
    unsigned revisionMinor = 0;
    std::uint32_t serial = 0; // PSN
    unsigned year = 0;        // MDT, 2000 and later
    unsigned month = 0;       // 1..12 on a sound card
};

// Card specific data (CSD, 128 bits): the structure version and the capacity it claims.
struct CardCsd {
    unsigned version = 0;                       // 1 (SDSC), 2 (SDHC/SDXC) or 3 (SDUC)
    std::optional<std::uint64_t> capacityBytes; // absent for a version the card may not use
};

// SD status (SSR, 512 bits): the classes the card claims and its allocation unit.
struct CardSsr {
    unsigned speedClass = 0;      // SPEED_CLASS code: 0 = class 0, 1 = C2, 2 = C4, 3 = C6, 4 = C10
    unsigned uhsGrade = 0;        // UHS_SPEED_GRADE: 0 none, 1 = U1, 3 = U3
    unsigned videoClass = 0;      // VIDEO_SPEED_CLASS: the number (6, 10, 30, 60, 90), 0 none
    unsigned appClass = 0;        // APP_PERF_CLASS: 0 none, 1 = A1, 2 = A2
    std::uint64_t auBytes = 0;    // AU_SIZE in bytes, 0 when the card gives none
    std::uint64_t uhsAuBytes = 0; // UHS_AU_SIZE in bytes, 0 when the card gives none
};

std::optional<CardCid> DecodeCid(std::string_view hex);
std::optional<CardCsd> DecodeCsd(std::string_view hex);
std::optional<CardSsr> DecodeSsr(std::string_view hex);

// "C10", "U3", "V30", "A1"; empty when the card claims none (speed class 0 is "Class 0").
std::string SpeedClassName(unsigned code);
std::string UhsGradeName(unsigned code);
std::string VideoClassName(unsigned number);
std::string AppClassName(unsigned code);

// The maker behind a manufacturer id, as commonly reported; empty for an id not in the table.
std::string ManufacturerName(unsigned manufacturerId);

} // namespace quilvorn::storage
