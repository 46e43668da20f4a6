/*
 * Decodes the hex text of an SD card's CID, CSD and SSR registers into plain values, and turns
 * class codes and maker ids into names. Each decoder first has RegisterBits check the whole text,
 * then picks fields by the bit numbers of the standard, so the positions in the code can be
 * compared with its tables directly. A text of the wrong length or with a stray character gives
 * nullopt, never a half-filled result. Field values are not judged while decoding; the name
 * functions mark unknown codes as reserved.
 */
#include "card_registers.h"

#include <array>

namespace quilvorn::storage {

namespace {

// A register's bits, numbered as the SD standard numbers them: bit 0 is the last of the hex
// text. A field is [high:low], at most 64 bits wide.
class RegisterBits {
public:
    // The length must fit exactly: 32 digits for 128 bits, 128 digits for 512. A trailing newline
    // therefore fails, and the caller has to strip it. The bit lookups rely on this length and
    // make no range check of their own.
    static std::optional<RegisterBits> parse(std::string_view hex, std::size_t bits) {
        if (hex.size() != bits / 4) {
            return std::nullopt;
        }
        RegisterBits r;
        for (const char c : hex) {
            // Stays -1 for a character that is no hex digit, which rejects the whole text.
            int digit = -1;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            }
            if (digit < 0) {
                return std::nullopt;
            }
            r.m_nibbles.push_back(static_cast<std::uint8_t>(digit));
        }
        return r;
    }

    // Builds the value from the highest bit down. The loop compares before it decrements, so it
    // also ends properly when low is 0, where an unsigned "bit >= low" would hold forever. high
    // must lie within the parsed register.
    [[nodiscard]] std::uint64_t field(unsigned high, unsigned low) const {
        std::uint64_t value = 0;
        for (unsigned bit = high + 1; bit-- > low;) {
            value = (value << 1) | this->bit(bit);
        }
        return value;
    }

    // high is the top bit of the first character, and each further one lies 8 bits lower:
    // text(119, 2) reads [119:112] and [111:104]. Zero and control bytes are kept as they are.
    [[nodiscard]] std::string text(unsigned high, unsigned characters) const {
        std::string out;
        for (unsigned i = 0; i < characters; ++i) {
            out += static_cast<char>(field(high - 8 * i, high - 8 * i - 7));
        }
        return out;
    }

private:
    [[nodiscard]] unsigned bit(unsigned n) const {
        // The digits are stored highest first, while bits count from the end. For bit 126 of 32
        // digits, 126 / 4 = 31 selects index 0, and 126 % 4 = 2 selects the bit worth 4 in that
        // digit.
        const std::size_t fromEnd = n / 4;
        const std::uint8_t nibble = m_nibbles[m_nibbles.size() - 1 - fromEnd];
        return (nibble >> (n % 4)) & 1u;
    }

    // One hex digit per element, in the order of the text.
    std::vector<std::uint8_t> m_nibbles;
};

// AU_SIZE and UHS_AU_SIZE codes (KiB).
constexpr std::array<std::uint64_t, 16> kAuKiB = {
    0, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 12288, 16384, 24576, 32768, 65536};

std::string reserved(unsigned code) {
    return "reserved (" + std::to_string(code) + ")";
}

} // namespace

std::optional<CardCid> DecodeCid(std::string_view hex) {
    const auto r = RegisterBits::parse(hex, 128);
    if (!r) {
        return std::nullopt;
    }
    CardCid cid;
    cid.manufacturerId = static_cast<unsigned>(r->field(127, 120));
    cid.oemId = r->text(119, 2);
    cid.productName = r->text(103, 5);
    cid.revisionMajor = static_cast<unsigned>(r->field(63, 60));
    cid.revisionMinor = static_cast<unsigned>(r->field(59, 56));
    cid.serial = static_cast<std::uint32_t>(r->field(55, 24));
    // The field counts years from 2000 in 8 bits: 0x15 is 21, hence 2021.
    cid.year = 2000 + static_cast<unsigned>(r->field(19, 12));
    cid.month = static_cast<unsigned>(r->field(11, 8));
    return cid;
}

std::optional<CardCsd> DecodeCsd(std::string_view hex) {
    const auto r = RegisterBits::parse(hex, 128);
    if (!r) {
        return std::nullopt;
    }
    CardCsd csd;
    // The two-bit code is one less than the version: 0 is version 1 and 2 is version 3. Code 3
    // becomes version 4, which falls to the default and leaves the capacity absent.
    csd.version = static_cast<unsigned>(r->field(127, 126)) + 1;
    switch (csd.version) {
    case 1: {
        const auto cSize = r->field(73, 62);
        const auto mult = r->field(49, 47);
        const auto readBlLen = r->field(83, 80);
        // The capacity is (cSize + 1) * 2^(mult + 2) blocks of 2^readBlLen bytes, written as one
        // shift. With cSize 3839, mult 7 and readBlLen 9 that is 3840 << 18 = 1006632960 bytes.
        // The shift is at most 24, far from overflowing 64 bits.
        csd.capacityBytes = (cSize + 1) << (mult + 2 + readBlLen);
        break;
    }
    case 2:
        // From version 2 on the size counts units of 512 KiB, less one: 59999 gives 60000 * 524288
        // = 31457280000 bytes. The field is already 64 bits wide, so the product does not wrap.
        csd.capacityBytes = (r->field(69, 48) + 1) * 512 * 1024;
        break;
    case 3:
        // The same unit as version 2, but with a field of 28 bits instead of 22.
        csd.capacityBytes = (r->field(75, 48) + 1) * 512 * 1024;
        break;
    default:
        break;
    }
    return csd;
}

std::optional<CardSsr> DecodeSsr(std::string_view hex) {
    const auto r = RegisterBits::parse(hex, 512);
    if (!r) {
        return std::nullopt;
    }
    CardSsr ssr;
    ssr.speedClass = static_cast<unsigned>(r->field(447, 440));
    // A four-bit code cannot run past the table's 16 entries. Code 9 gives 4096 KiB, that is 4
    // MiB; code 0 gives 0, meaning no size.
    ssr.auBytes = kAuKiB[r->field(431, 428)] * 1024;
    ssr.uhsGrade = static_cast<unsigned>(r->field(399, 396));
    // UHS AU codes below 7 are reserved.
    const auto uhsAu = r->field(395, 392);
    // The shared table also has sizes for codes 1 to 6, so the test has to come before the lookup;
    // code 7 gives 1 MiB.
    ssr.uhsAuBytes = uhsAu >= 7 ? kAuKiB[uhsAu] * 1024 : 0;
    ssr.videoClass = static_cast<unsigned>(r->field(391, 384));
    ssr.appClass = static_cast<unsigned>(r->field(339, 336));
    return ssr;
}

// The field is 8 bits wide but the table has five names, hence the bound: 4 gives "C10", 5 gives
// "reserved (5)".
std::string SpeedClassName(unsigned code) {
    static constexpr std::array<const char*, 5> names = {"Class 0", "C2", "C4", "C6", "C10"};
    return code < names.size() ? names[code] : reserved(code);
}

std::string UhsGradeName(unsigned code) {
    switch (code) {
    case 0:
        return {};
    case 1:
        return "U1";
    case 3:
        return "U3";
    default:
        return reserved(code);
    }
}

// Takes the class number itself, not an index: 30 gives "V30", while 20 is "reserved (20)".
std::string VideoClassName(unsigned number) {
    switch (number) {
    case 0:
        return {};
    case 6:
    case 10:
    case 30:
    case 60:
    case 90:
        return "V" + std::to_string(number);
    default:
        return reserved(number);
    }
}

std::string AppClassName(unsigned code) {
    switch (code) {
    case 0:
        return {};
    case 1:
        return "A1";
    case 2:
        return "A2";
    default:
        return reserved(code);
    }
}

// An empty result lets the caller fall back to the id in hex.
std::string ManufacturerName(unsigned manufacturerId) {
    struct Maker {
        unsigned id;
        const char* name;
    };
    static constexpr std::array<Maker, 12> makers = {{{0x01, "Panasonic"},
                                                      {0x02, "Toshiba"},
                                                      {0x03, "SanDisk"},
                                                      {0x1b, "Samsung"},
                                                      {0x1d, "ADATA"},
                                                      {0x27, "Phison"},
                                                      {0x28, "Lexar"},
                                                      {0x31, "Silicon Power"},
                                                      {0x41, "Kingston"},
                                                      {0x74, "Transcend"},
                                                      {0x76, "Patriot"},
                                                      {0x82, "Sony"}}};
    for (const auto& maker : makers) {
        if (maker.id == manufacturerId) {
            return maker.name;
        }
    }
    return {};
}

} // namespace quilvorn::storage
