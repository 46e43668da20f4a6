/*
 * Turns the card and drive structs of storage into JSON whose keys keep the order written here.
 * CardJson builds the whole card and calls usbJson and registersJson for the parts that may be
 * absent; CardJsonOf reads the identity from a device path first, and DriveJson attaches a card
 * object the caller already has. Absent parts appear as null rather than being left out, so
 * scripts can rely on the keys of the card object.
 */
#include "results/card_json.h"

#include "storage/card_identity_text.h"

#include <cstdio>

namespace quilvorn::results {

namespace {

using Json = nlohmann::ordered_json;

std::string hex(unsigned value, int digits) {
    char text[16];
    // The star takes the width from digits: hex(3, 2) gives "0x03". A value with more digits is
    // not cut.
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

template <class T> Json orNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json nameOrNull(const std::string& name) {
    return name.empty() ? Json(nullptr) : Json(name);
}

Json usbJson(const storage::UsbReader& usb) {
    // A braced list whose items are all pairs starting with a string becomes a JSON object; an
    // item of another shape would turn the whole list into an array.
    return {{"vendorId", usb.vendorId},
            {"productId", usb.productId},
            {"manufacturer", usb.manufacturer},
            {"product", usb.product},
            {"serial", usb.serial},
            {"version", usb.version},
            {"speedMbps", orNull(usb.speedMbps)},
            {"ceilingMBps", orNull(usb.ceilingMBps)}};
}

Json cidJson(const storage::CardCid& cid) {
    char manufactured[16];
    // Year 2021 and month 3 give "2021-03", which sorts by date as plain text.
    std::snprintf(manufactured, sizeof manufactured, "%04u-%02u", cid.year, cid.month);
    return {
        {"manufacturerId", cid.manufacturerId},
        {"manufacturerIdHex", hex(cid.manufacturerId, 2)},
        {"manufacturer", nameOrNull(storage::ManufacturerName(cid.manufacturerId))},
        {"oemId", storage::ShownText(cid.oemId)},
        {"productName", storage::ShownText(cid.productName)},
        {"revision", std::to_string(cid.revisionMajor) + "." + std::to_string(cid.revisionMinor)},
        {"serial", cid.serial},
        {"serialHex", hex(cid.serial, 8)},
        {"manufactured", manufactured}};
}

Json registersJson(const storage::SdRegisters& sd) {
    Json out = {{"cid", sd.cid ? cidJson(*sd.cid) : Json(nullptr)}};
    if (sd.csd) {
        // matchesDrive is null when the CSD's capacity or the drive's size was not known, which
        // differs from false: the two sizes disagree.
        out["csd"] = {{"version", sd.csd->version},
                      {"capacityBytes", orNull(sd.csd->capacityBytes)},
                      {"matchesDrive", orNull(sd.capacityMatchesDrive)}};
    } else {
        out["csd"] = nullptr;
    }
    if (sd.ssr) {
        // The speed class goes in by its name as it is; the other three classes become null when
        // their name is empty.
        out["ssr"] = {{"speedClass", storage::SpeedClassName(sd.ssr->speedClass)},
                      {"uhsGrade", nameOrNull(storage::UhsGradeName(sd.ssr->uhsGrade))},
                      {"videoClass", nameOrNull(storage::VideoClassName(sd.ssr->videoClass))},
                      {"appClass", nameOrNull(storage::AppClassName(sd.ssr->appClass))},
                      {"auBytes", sd.ssr->auBytes},
                      {"uhsAuBytes", sd.ssr->uhsAuBytes}};
    } else {
        out["ssr"] = nullptr;
    }
    return out;
}

} // namespace

Json CardJson(const storage::CardIdentity& id) {
    // The serial here may be the USB reader's, since ReadCardIdentityAt falls back to it when the
    // card shows none.
    return {{"name", id.drive.name},
            {"devicePath", id.drive.devicePath},
            {"vendor", id.drive.vendor},
            {"model", id.drive.model},
            {"serial", id.serial},
            {"sizeBytes", id.drive.sizeBytes},
            {"logicalSectorSize", id.logicalSectorSize},
            {"physicalSectorSize", id.physicalSectorSize},
            {"transport", id.drive.transport},
            {"place", id.place},
            {"usb", id.usb ? usbJson(*id.usb) : Json(nullptr)},
            {"registers", id.sd ? registersJson(*id.sd) : Json(nullptr)},
            {"registersNote", nameOrNull(id.registersNote)},
            {"hints", id.hints}};
}

Json CardJsonOf(const std::string& devicePath, const storage::SystemRoots& roots) {
    const auto identity = storage::ReadCardIdentity(devicePath, roots);
    return identity ? CardJson(*identity) : Json(nullptr);
}

Json DriveJson(const storage::DriveEntry& e, Json card) {
    // The card is taken by value and moved in, so a caller can give up its object without a copy,
    // or pass null.
    return {{"text", e.text},           {"devicePath", e.devicePath}, {"name", e.name},
            {"sizeBytes", e.sizeBytes}, {"iconName", e.iconName},     {"vendor", e.vendor},
            {"model", e.model},         {"transport", e.transport},   {"card", std::move(card)}};
}

} // namespace quilvorn::results
