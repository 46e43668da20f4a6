#include "card_json.h"
#include "commands.h"

#include <cstdio>
#include <iostream>
#include <memory>

namespace quilvorn::cli {

namespace {

struct InfoOptions {
    std::string device;
    bool json = false;
};

void line(std::ostream& out, const std::string& label, const std::string& value) {
    constexpr std::size_t kWidth = 18;
    out << label << ':'
        << std::string(label.size() + 1 < kWidth ? kWidth - label.size() - 1 : 1, ' ') << value
        << '\n';
}

std::string bytesText(std::uint64_t bytes) {
    return std::to_string(bytes) + " bytes (" + storage::FormatDriveSize(bytes) + ")";
}

std::string hexText(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

void printUsb(std::ostream& out, const storage::UsbReader& usb) {
    std::string text = usb.vendorId + ":" + usb.productId;
    for (const auto* name : {&usb.manufacturer, &usb.product}) {
        if (!name->empty()) {
            text += " " + *name;
        }
    }
    line(out, "USB device", text);
    if (!usb.serial.empty()) {
        line(out, "USB serial", usb.serial);
    }
    std::string link = "USB " + usb.version;
    if (usb.speedMbps) {
        char speed[32];
        std::snprintf(speed, sizeof speed, "%g", *usb.speedMbps);
        link += std::string(", linked at ") + speed + " Mb/s";
    }
    line(out, "USB link", link);
    if (usb.ceilingMBps) {
        line(out, "USB ceiling",
             "about " + std::to_string(*usb.ceilingMBps) +
                 " MB/s in practice; faster classes (U3, V30 and above) cannot be confirmed "
                 "through this link");
    }
}

void printRegisters(std::ostream& out, const storage::SdRegisters& sd, std::uint64_t driveBytes) {
    if (sd.cid) {
        const auto& cid = *sd.cid;
        const auto maker = storage::ManufacturerName(cid.manufacturerId);
        line(out, "Manufacturer id",
             hexText(cid.manufacturerId, 2) + (maker.empty() ? "" : " (" + maker + ")"));
        line(out, "OEM id", ShownText(cid.oemId));
        line(out, "Product name", ShownText(cid.productName));
        line(out, "Revision",
             std::to_string(cid.revisionMajor) + "." + std::to_string(cid.revisionMinor));
        line(out, "Serial number", hexText(cid.serial, 8));
        char month[16];
        std::snprintf(month, sizeof month, "%04u-%02u", cid.year, cid.month);
        line(out, "Manufactured", month);
    } else {
        line(out, "CID", "not readable");
    }
    if (sd.csd && sd.csd->capacityBytes) {
        std::string text =
            bytesText(*sd.csd->capacityBytes) + ", CSD version " + std::to_string(sd.csd->version);
        if (sd.capacityMatchesDrive) {
            text += *sd.capacityMatchesDrive
                        ? ", as the drive"
                        : ", the drive has " + std::to_string(driveBytes) + " bytes";
        }
        line(out, "CSD capacity", text);
    }
    if (sd.ssr) {
        const auto& ssr = *sd.ssr;
        const auto orNone = [](const std::string& name) { return name.empty() ? "none" : name; };
        line(out, "Speed class", storage::SpeedClassName(ssr.speedClass));
        line(out, "UHS grade", orNone(storage::UhsGradeName(ssr.uhsGrade)));
        line(out, "Video class", orNone(storage::VideoClassName(ssr.videoClass)));
        line(out, "App class", orNone(storage::AppClassName(ssr.appClass)));
        line(out, "AU size",
             ssr.auBytes != 0 ? storage::FormatDriveSize(ssr.auBytes) : "not given");
    } else {
        line(out, "SD status", "not shown by this kernel");
    }
}

void printIdentity(std::ostream& out, const storage::CardIdentity& id) {
    line(out, "Drive", id.drive.label);
    line(out, "Device", id.drive.devicePath);
    line(out, "Size", id.drive.sizeBytes > 0 ? bytesText(id.drive.sizeBytes) : "no medium");
    line(out, "Sectors",
         std::to_string(id.logicalSectorSize) + " bytes logical, " +
             std::to_string(id.physicalSectorSize) + " bytes physical");
    line(out, "Transport", id.drive.transport.empty() ? "unknown" : id.drive.transport);
    line(out, "Place", id.place.empty() ? "unknown" : id.place);
    if (!id.serial.empty()) {
        line(out, "Serial", id.serial);
    }
    if (id.usb) {
        printUsb(out, *id.usb);
    }
    if (!id.registersNote.empty()) {
        line(out, "Card registers", id.registersNote);
    }
    if (id.sd) {
        printRegisters(out, *id.sd, id.drive.sizeBytes);
    }
    for (const auto& hint : id.hints) {
        line(out, "Hint", hint);
    }
}

int runInfo(const InfoOptions& options, const storage::SystemRoots& roots) {
    const auto identity = storage::ReadCardIdentity(options.device, roots);
    if (!identity) {
        std::cerr << "quilvorn-cli: " << options.device << " is no drive the system lists.\n";
        return kExitFailed;
    }
    if (options.json) {
        std::cout << CardJson(*identity).dump(2, ' ', false,
                                              nlohmann::ordered_json::error_handler_t::replace)
                  << '\n';
    } else {
        printIdentity(std::cout, *identity);
    }
    return kExitClean;
}

} // namespace

void addInfoCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine) {
    auto options = std::make_shared<InfoOptions>();
    auto* info = app.add_subcommand(
        "info", "Say who a drive and its card are (read from the system; the card is not opened)");
    info->add_option("device", options->device, "The drive, for example /dev/sdb")->required();
    info->add_flag("--json", options->json, "Print the identity as JSON for scripts");
    const auto roots = machine.roots;
    info->callback([options, roots, &status] { status.code = runInfo(*options, roots); });
}

} // namespace quilvorn::cli
