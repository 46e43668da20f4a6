/*
 * Turns a card's identity into words: labelled lines for a full view, and a single line for
 * reports. DescribeCardIdentity appends to one list from top to bottom and lends it to the USB and
 * register helpers, so the order of the calls is the order on display. What could not be read
 * either loses its line or gets a line that says so. The OEM id and product name come from the
 * card as raw bytes and pass through ShownText before they are shown. DeviceWithSummary alone
 * reads the system; the rest works on the values it is given.
 */
#include "card_identity_text.h"

#include <cstdio>

namespace quilvorn::storage {

namespace {

using Lines = std::vector<IdentityLine>;

std::string bytesText(std::uint64_t bytes) {
    return std::to_string(bytes) + " bytes (" + FormatDriveSize(bytes) + ")";
}

// The digits are a minimum, filled with zeros: value 3 with 2 digits gives "0x03". The longest
// use, 8 digits for a serial, takes 11 bytes with the prefix and the terminator, so the buffer has
// room.
std::string hexText(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

void addUsb(Lines& out, const UsbReader& usb) {
    std::string text = usb.vendorId + ":" + usb.productId;
    // Either name may be empty. Each brings its own leading space, so ids "1234:5678" with only
    // the product "Reader" give "1234:5678 Reader", without a gap where the maker would be.
    for (const auto* name : {&usb.manufacturer, &usb.product}) {
        if (!name->empty()) {
            text += " " + *name;
        }
    }
    out.push_back({"USB device", text});
    if (!usb.serial.empty()) {
        out.push_back({"USB serial", usb.serial});
    }
    std::string link = "USB " + usb.version;
    if (usb.speedMbps) {
        char speed[32];
        // %g drops needless decimals: 1.5 stays "1.5" and 480 is "480". It keeps six significant
        // digits, so 20000 is still written out without an exponent.
        std::snprintf(speed, sizeof speed, "%g", *usb.speedMbps);
        link += std::string(", linked at ") + speed + " Mb/s";
    }
    out.push_back({"USB link", link});
    if (usb.ceilingMBps) {
        out.push_back(
            {"USB ceiling", "about " + std::to_string(*usb.ceilingMBps) +
                                " MB/s in practice; faster classes (U3, V30 and above) cannot be "
                                "confirmed through this link"});
    }
}

void addRegisters(Lines& out, const SdRegisters& sd, std::uint64_t driveBytes) {
    if (sd.cid) {
        const auto& cid = *sd.cid;
        // An id outside the table has an empty name, and the line then shows the number alone:
        // "0x03 (SanDisk)", but "0x05".
        const auto maker = ManufacturerName(cid.manufacturerId);
        out.push_back({"Manufacturer id",
                       hexText(cid.manufacturerId, 2) + (maker.empty() ? "" : " (" + maker + ")")});
        out.push_back({"OEM id", ShownText(cid.oemId)});
        out.push_back({"Product name", ShownText(cid.productName)});
        out.push_back({"Revision", std::to_string(cid.revisionMajor) + "." +
                                       std::to_string(cid.revisionMinor)});
        out.push_back({"Serial number", hexText(cid.serial, 8)});
        char month[16];
        // The month is printed as decoded, unchecked: a field of 0 shows as "2021-00".
        std::snprintf(month, sizeof month, "%04u-%02u", cid.year, cid.month);
        out.push_back({"Manufactured", month});
    } else {
        out.push_back({"CID", "not readable"});
    }
    // Without a CSD, or with a version that gives no capacity, the line is left out; a missing CID
    // or SSR gets a line of its own instead.
    if (sd.csd && sd.csd->capacityBytes) {
        std::string text =
            bytesText(*sd.csd->capacityBytes) + ", CSD version " + std::to_string(sd.csd->version);
        // Three outcomes: no comparison was made and nothing is added, the sizes agree, or the
        // drive's own byte count is put beside the card's claim.
        if (sd.capacityMatchesDrive) {
            text += *sd.capacityMatchesDrive
                        ? ", as the drive"
                        : ", the drive has " + std::to_string(driveBytes) + " bytes";
        }
        out.push_back({"CSD capacity", text});
    }
    if (sd.ssr) {
        const auto& ssr = *sd.ssr;
        // The grade, video and app names are empty for code 0, which would leave a blank value.
        // The speed class needs no such step, as its code 0 already has a name.
        const auto orNone = [](const std::string& name) { return name.empty() ? "none" : name; };
        out.push_back({"Speed class", SpeedClassName(ssr.speedClass)});
        out.push_back({"UHS grade", orNone(UhsGradeName(ssr.uhsGrade))});
        out.push_back({"Video class", orNone(VideoClassName(ssr.videoClass))});
        out.push_back({"App class", orNone(AppClassName(ssr.appClass))});
        out.push_back({"AU size", ssr.auBytes != 0 ? FormatDriveSize(ssr.auBytes) : "not given"});
    } else {
        out.push_back({"SD status", "not shown by this kernel"});
    }
}

} // namespace

std::vector<IdentityLine> DescribeCardIdentity(const CardIdentity& id) {
    Lines out;
    out.push_back({"Drive", id.drive.label});
    out.push_back({"Device", id.drive.devicePath});
    // A size of 0 stands for a drive without a medium, such as an empty reader, and is not shown
    // as "0 bytes".
    out.push_back({"Size", id.drive.sizeBytes > 0 ? bytesText(id.drive.sizeBytes) : "no medium"});
    out.push_back({"Sectors", std::to_string(id.logicalSectorSize) + " bytes logical, " +
                                  std::to_string(id.physicalSectorSize) + " bytes physical"});
    out.push_back({"Transport", id.drive.transport.empty() ? "unknown" : id.drive.transport});
    out.push_back({"Place", id.place.empty() ? "unknown" : id.place});
    if (!id.serial.empty()) {
        out.push_back({"Serial", id.serial});
    }
    if (id.usb) {
        addUsb(out, *id.usb);
    }
    if (!id.registersNote.empty()) {
        out.push_back({"Card registers", id.registersNote});
    }
    if (id.sd) {
        addRegisters(out, *id.sd, id.drive.sizeBytes);
    }
    for (const auto& hint : id.hints) {
        // The third value sets the hint flag, which stays false on the other lines.
        out.push_back({"Hint", hint, true});
    }
    return out;
}

// Reads the identity afresh on each call. When there is none, as for an image file, the path alone
// is returned, so a report still names its target.
std::string DeviceWithSummary(const std::string& devicePath, const SystemRoots& roots) {
    const auto identity = ReadCardIdentity(devicePath, roots);
    return identity ? devicePath + ": " + CardSummary(*identity) : devicePath;
}

// The classes are added only after a decoded CID, since they follow the card's maker and name. The
// note about hidden registers appears only when there is no CID.
std::string CardSummary(const CardIdentity& id) {
    std::string text = id.drive.label;
    if (!id.place.empty()) {
        text += " at " + id.place;
    }
    if (id.sd && id.sd->cid) {
        const auto& cid = *id.sd->cid;
        const auto maker = ManufacturerName(cid.manufacturerId);
        text += "; card " + (maker.empty() ? hexText(cid.manufacturerId, 2) : maker) + " " +
                ShownText(cid.productName);
        if (id.sd->ssr) {
            const auto& ssr = *id.sd->ssr;
            std::string classes = SpeedClassName(ssr.speedClass);
            // The names are joined in this fixed order and the empty ones skipped: speed code 4,
            // grade 3, video 30 and app 0 give "C10 U3 V30".
            for (const auto& name : {UhsGradeName(ssr.uhsGrade), VideoClassName(ssr.videoClass),
                                     AppClassName(ssr.appClass)}) {
                if (!name.empty()) {
                    classes += " " + name;
                }
            }
            text += ", " + classes;
        }
    } else if (!id.registersNote.empty()) {
        text += "; " + id.registersNote;
    }
    return text;
}

std::string ShownText(const std::string& raw) {
    std::string out;
    // The byte must be unsigned: a negative char would be widened for %02X and print as FFFFFFE9
    // instead of E9. A backslash in the name is printable and passes unchanged, so the result
    // cannot always be turned back into the raw bytes.
    for (const unsigned char c : raw) {
        if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace quilvorn::storage
