#pragma once

// The card's identity as labelled lines, in the order people read it: the drive, its place,
// the USB device, the card's registers, then the hints. One wording for the command-line
// program and the window.

#include "card_identity.h"

#include <string>
#include <vector>

namespace quilvorn::storage {

struct IdentityLine {
    std::string label; // "Manufacturer id", "Hint"
    std::string value;
    bool hint = false; // a hint: shown as such, never as a verdict
};

std::vector<IdentityLine> DescribeCardIdentity(const CardIdentity& identity);

// In one line: the drive, where it sits, and the card's maker, name and claimed classes where
// its registers can be read ("Generic SD/MMC Reader at pci-0000:00:14.0-usb-0:2:1.0-scsi-0:0:0:0"
// or "SD card at platform-fe320000.mmc; card SanDisk SL32G, C10 U1 V10 A1").
std::string CardSummary(const CardIdentity& identity);

// The device path and, where the kernel lists it, the card's one-line summary: what a report
// names so that it says which card it was ("/dev/sdb: Generic SD/MMC Reader at ...").
std::string DeviceWithSummary(const std::string& devicePath, const SystemRoots& roots = {});

// Bytes of a card's name that are no printable ASCII, as \xNN, so that the name can be shown.
std::string ShownText(const std::string& raw);

} // namespace quilvorn::storage
