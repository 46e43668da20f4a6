/*
 * Turns udev's block device events into arrivals and removals of drives and media. The events
 * serve only as a wake-up: takeEvents empties the socket, lists the drives again and lets
 * CompareDrives find the differences from the stored list, which the new one then replaces. The
 * caller waits on fd and calls takeEvents once it is readable.
 */
#include "drive_watch.h"

#include <libudev.h>
#include <map>

namespace quilvorn::storage {

namespace {

struct UdevUnref {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_queue* q) const { udev_queue_unref(q); }
};

template <class T> using UdevPtr = std::unique_ptr<T, UdevUnref>;

} // namespace

// Members are destroyed in reverse order, so the monitor is released before the context it was
// made from.
struct DriveWatch::Monitor {
    UdevPtr<udev> context;
    UdevPtr<udev_monitor> monitor;
};

tl::expected<DriveWatch, std::string> DriveWatch::start(const SystemRoots& roots) {
    auto monitor = std::make_unique<Monitor>();
    monitor->context.reset(udev_new());
    if (!monitor->context) {
        return tl::unexpected(std::string("cannot reach udev"));
    }
    // udev's own events come once its rules have made the device nodes; where udev does not
    // run, the kernel's events are all there is.
    const UdevPtr<udev_queue> queue(udev_queue_new(monitor->context.get()));
    // A queue that could not be created counts as udev not running.
    const bool udevRuns = queue && udev_queue_get_udev_is_active(queue.get()) != 0;
    monitor->monitor.reset(
        udev_monitor_new_from_netlink(monitor->context.get(), udevRuns ? "udev" : "kernel"));
    // The filter is set before receiving is enabled, so it holds from the first event. The devtype
    // "disk" leaves out partitions.
    if (!monitor->monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor->monitor.get(), "block", "disk") <
            0 ||
        udev_monitor_enable_receiving(monitor->monitor.get()) < 0) {
        return tl::unexpected(std::string("cannot listen to udev's device events"));
    }
    return DriveWatch(std::move(monitor), roots);
}

// The first look at the drives uses m_roots, so the class must keep declaring m_roots before
// m_drives.
DriveWatch::DriveWatch(std::unique_ptr<Monitor> monitor, SystemRoots roots)
    : m_monitor(std::move(monitor)), m_roots(std::move(roots)),
      m_drives(FillDriveList(false, m_roots)) {}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// Monitor type.
DriveWatch::DriveWatch(DriveWatch&&) noexcept = default;
DriveWatch& DriveWatch::operator=(DriveWatch&&) noexcept = default;
DriveWatch::~DriveWatch() = default;

// The watch must not have been moved from, as m_monitor is then null. The descriptor belongs to
// the monitor, so callers must not close it.
int DriveWatch::fd() const {
    return udev_monitor_get_fd(m_monitor->monitor.get());
}

std::vector<DriveEvent> DriveWatch::takeEvents() {
    bool any = false;
    // The monitor's socket does not block: it gives nothing once it is empty.
    while (UdevPtr<udev_device> device{udev_monitor_receive_device(m_monitor->monitor.get())}) {
        any = true;
    }
    if (!any) {
        return {};
    }
    auto now = FillDriveList(false, m_roots);
    auto events = CompareDrives(m_drives, now);
    m_drives = std::move(now);
    return events;
}

std::vector<DriveEvent> CompareDrives(const std::vector<DriveEntry>& before,
                                      const std::vector<DriveEntry>& after) {
    using Kind = DriveEvent::Kind;
    // The maps point into the two vectors, which must stay unchanged while they are in use.
    std::map<std::string, const DriveEntry*> was;
    for (const auto& drive : before) {
        was[drive.name] = &drive;
    }
    std::map<std::string, const DriveEntry*> is;
    for (const auto& drive : after) {
        is[drive.name] = &drive;
    }
    std::vector<DriveEvent> removals;
    std::vector<DriveEvent> arrivals;
    for (const auto& drive : before) {
        const auto found = is.find(drive.name);
        if (found == is.end()) {
            // A card of 8 GB replaced by one of 16 GB yields a removal with the old entry here and
            // an arrival with the new one below. From 16 GB to 0 there is only the removal, from 0
            // to 16 GB only the arrival.
            removals.push_back({Kind::Removed, false, drive});
        } else if (drive.sizeBytes != 0 && found->second->sizeBytes != drive.sizeBytes) {
            // The card went, or another took its place between two looks.
            removals.push_back({Kind::Removed, true, drive});
        }
    }
    for (const auto& drive : after) {
        const auto found = was.find(drive.name);
        if (found == was.end()) {
            arrivals.push_back({Kind::Arrived, false, drive});
        } else if (drive.sizeBytes != 0 && found->second->sizeBytes != drive.sizeBytes) {
            arrivals.push_back({Kind::Arrived, true, drive});
        }
    }
    removals.insert(removals.end(), arrivals.begin(), arrivals.end());
    return removals;
}

} // namespace quilvorn::storage
