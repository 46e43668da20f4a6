#pragma once

// The privileged access of a desktop user: udisks2 on the system bus opens the device, unmounts,
// mounts and formats for the program once polkit agrees (the administrator's password, or a
// rule that allows the user). Calls allow polkit to ask through the user's authentication agent.
//
// polkit actions asked for: org.freedesktop.udisks2.open-device (open-device-system for a
// device the system set up), filesystem-unmount-others (a file system someone else mounted),
// filesystem-mount (-system), modify-device (-system) for a format.

#include "storage/device_access.h"

#include <functional>
#include <memory>
#include <mutex>

namespace quilvorn::storage::udisks {

class UDisksAccess final : public PrivilegedAccess {
public:
    // beforeFirstRequest runs once, before the first request that polkit may have to ask the
    // user about (the command line starts a terminal authentication agent there).
    explicit UDisksAccess(std::function<void()> beforeFirstRequest = {});
    ~UDisksAccess() override; // closes the connection to the system bus
    UDisksAccess(const UDisksAccess&) = delete;
    UDisksAccess& operator=(const UDisksAccess&) = delete;

    Result<UniqueFd> openDevice(const std::string& devicePath, int flags) override;
    Status unmount(const MountedFilesystem& filesystem) override;
    Result<std::filesystem::path> mount(const std::string& devicePath) override;
    Status format(const FormatRequest& request) override;

private:
    void beforeRequest();

    std::once_flag m_firstRequest;
    std::function<void()> m_beforeFirstRequest;
};

// Installs a UDisksAccess as the process's privileged access (storage::SetPrivilegedAccess)
// for as long as the object lives, and puts back the one before when it goes.
class InstalledUDisksAccess {
public:
    explicit InstalledUDisksAccess(std::function<void()> beforeFirstRequest = {});
    ~InstalledUDisksAccess();
    InstalledUDisksAccess(const InstalledUDisksAccess&) = delete;
    InstalledUDisksAccess& operator=(const InstalledUDisksAccess&) = delete;

private:
    std::shared_ptr<PrivilegedAccess> m_previous;
};

} // namespace quilvorn::storage::udisks
