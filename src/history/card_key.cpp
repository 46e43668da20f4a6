/*
 * Builds the two texts by which the history compares cards. Both are stored and matched for
 * equality, so a change of format would part a card from its earlier tests.
 */
#include "card_key.h"

#include <cstdio>

namespace quilvorn::history {

std::string CardSerial(const storage::CardIdentity& identity) {
    if (identity.sd && identity.sd->cid) {
        char text[16];
        // Zero-padded to eight digits, so serial 0x1A2B becomes "0x00001A2B"; with the terminator
        // that takes 11 of the 16 bytes.
        std::snprintf(text, sizeof text, "0x%08X", identity.sd->cid->serial);
        return text;
    }
    return identity.serial;
}

std::string CardIdentityKey(const storage::CardIdentity& identity) {
    std::string key = identity.drive.vendor + "|" + identity.drive.model + "|" +
                      std::to_string(identity.drive.sizeBytes);
    // A card read once with its CID and once without gets two different keys.
    if (identity.sd && identity.sd->cid) {
        const auto& cid = *identity.sd->cid;
        key += "|" + std::to_string(cid.manufacturerId) + "|" + cid.oemId + "|" + cid.productName +
               "|" + std::to_string(cid.revisionMajor) + "." + std::to_string(cid.revisionMinor) +
               "|" + std::to_string(cid.year) + "-" + std::to_string(cid.month);
    }
    return key;
}

} // namespace quilvorn::history
