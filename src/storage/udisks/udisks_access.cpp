/*
 * Carries out open, unmount, mount and format by blocking calls to udisks2 on the system bus. Each
 * request first runs the one-time hook, then turns the device into a udisks2 object path through
 * its device number, and then calls the method on that object. All calls share one named
 * connection, made on demand and closed by the destructor of UDisksAccess. Failures become IoError
 * values that carry the operation and, in most cases, a sentence from udisks_errors.
 */
#include "storage/udisks/udisks_access.h"

#include "storage/udisks/udisks_errors.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QStringList>
#include <QVariantMap>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace quilvorn::storage::udisks {

namespace {

const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kManagerPath = QStringLiteral("/org/freedesktop/UDisks2/Manager");
// Serves both as the interface to call and as the interface argument of Properties.Get.
const QString kBlock = QStringLiteral("org.freedesktop.UDisks2.Block");
const QString kFilesystem = QStringLiteral("org.freedesktop.UDisks2.Filesystem");

// Long enough for someone to type the administrator's password.
constexpr int kAskTimeoutMs = 5 * 60 * 1000;
// A format waits for mkfs as well.
constexpr int kFormatTimeoutMs = 30 * 60 * 1000;

using Reply = Result<QDBusMessage>;

// The connection is the program's own, so that it can be closed before the process ends (Qt
// D-Bus would otherwise still deliver messages while the process tears its types down).
const QString kConnection = QStringLiteral("quilvorn-udisks");

Reply call(const Request& request, QDBusMessage message, int timeoutMs) {
    // connectToBus hands back the connection already open under this name, so only the first
    // request, or one after a disconnect, really connects.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, kConnection);
    if (!bus.isConnected()) {
        QDBusConnection::disconnectFromBus(kConnection); // the next request tries again
        return tl::unexpected(BusUnreachable(request, bus.lastError().message().toStdString()));
    }
    // polkit may then ask the user through their authentication agent.
    message.setInteractiveAuthorizationAllowed(true);
    QDBusMessage reply = bus.call(message, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        return tl::unexpected(ErrorFromReply(request, reply.errorName().toStdString(),
                                             reply.errorMessage().toStdString()));
    }
    // With a blocking call, a message that is neither an error nor a reply carries no answer to
    // use; it is reported as NoReply, which ErrorFromReply maps to ETIMEDOUT.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return tl::unexpected(ErrorFromReply(request, "org.freedesktop.DBus.Error.NoReply", ""));
    }
    return reply;
}

QDBusMessage methodCall(const QString& path, const QString& interface, const QString& method,
                        const QVariantList& arguments) {
    auto message = QDBusMessage::createMethodCall(kService, path, interface, method);
    message.setArguments(arguments);
    return message;
}

// The udisks2 object of a block device, found by its device number: a path that names the
// device through a symbolic link (a by-id link, a fixture's node) finds the same object.
Result<QString> blockObjectOf(const Request& request, dev_t number) {
    const auto devices =
        call(request,
             methodCall(kManagerPath, QStringLiteral("org.freedesktop.UDisks2.Manager"),
                        QStringLiteral("GetBlockDevices"), {QVariantMap{}}),
             kAskTimeoutMs);
    if (!devices) {
        return tl::unexpected(devices.error());
    }
    // The list of object paths arrives still marshalled in a QDBusArgument, so qdbus_cast has to
    // unpack it.
    const auto paths =
        qdbus_cast<QList<QDBusObjectPath>>(devices->arguments().value(0).value<QDBusArgument>());
    for (const auto& path : paths) {
        // One round trip for each block object until the number matches. An object whose property
        // cannot be read, for example because it was unplugged after the listing, is passed over
        // and does not end the search. Properties.Get wraps its value in a variant, hence the two
        // steps to reach the number.
        const auto property =
            call(request,
                 methodCall(path.path(), QStringLiteral("org.freedesktop.DBus.Properties"),
                            QStringLiteral("Get"), {kBlock, QStringLiteral("DeviceNumber")}),
                 kAskTimeoutMs);
        if (property &&
            property->arguments().value(0).value<QDBusVariant>().variant().toULongLong() ==
                static_cast<qulonglong>(number)) {
            return path.path();
        }
    }
    return tl::unexpected(DeviceUnknown(request));
}

Result<QString> blockObjectOf(const Request& request) {
    struct stat st {};
    // stat follows symbolic links, so a by-id link yields the st_rdev of the node behind it. The
    // type check has to come before st_rdev is used, because a regular file has no device number
    // of its own to look up.
    if (::stat(request.device.c_str(), &st) != 0) {
        return tl::unexpected(IoError{errno, 0, request.op, {}});
    }
    if (!S_ISBLK(st.st_mode)) {
        return tl::unexpected(IoError{ENOTBLK, 0, request.op, {}});
    }
    return blockObjectOf(request, st.st_rdev);
}

} // namespace

UDisksAccess::UDisksAccess(std::function<void()> beforeFirstRequest)
    : m_beforeFirstRequest(std::move(beforeFirstRequest)) {}

UDisksAccess::~UDisksAccess() {
    // Closes the connection by its name; a request made after this would open a new one.
    QDBusConnection::disconnectFromBus(kConnection);
}

void UDisksAccess::beforeRequest() {
    // Threads that arrive during the first call wait until the hook has returned, so no request
    // overtakes it. If the hook throws, the flag stays unset and the next request runs it again.
    std::call_once(m_firstRequest, [this] {
        if (m_beforeFirstRequest) {
            m_beforeFirstRequest();
        }
    });
}

Result<UniqueFd> UDisksAccess::openDevice(const std::string& devicePath, int flags) {
    const Request request{IoOp::Open, devicePath};
    beforeRequest();
    const auto object = blockObjectOf(request);
    if (!object) {
        return tl::unexpected(object.error());
    }
    // The access modes are values and not separate bits (O_RDONLY is 0), so they have to be masked
    // out and compared; whatever is neither O_RDWR nor O_WRONLY opens as "r".
    const int access = flags & O_ACCMODE;
    const QString mode = access == O_RDWR     ? QStringLiteral("rw")
                         : access == O_WRONLY ? QStringLiteral("w")
                                              : QStringLiteral("r");
    QVariantMap options;
    // Only these three flags are passed on to udisks2. Others are dropped, O_CLOEXEC among them,
    // which the duplicate made below gets in any case.
    if (const int extra = flags & (O_EXCL | O_DIRECT | O_SYNC); extra != 0) {
        options.insert(QStringLiteral("flags"), extra);
    }
    const auto reply =
        call(request, methodCall(*object, kBlock, QStringLiteral("OpenDevice"), {mode, options}),
             kAskTimeoutMs);
    if (!reply) {
        return tl::unexpected(reply.error());
    }
    const auto handed = reply->arguments().value(0).value<QDBusUnixFileDescriptor>();
    if (!handed.isValid()) {
        return tl::unexpected(
            IoError{EBADF, 0, IoOp::Open,
                    NeedsAdministrator(request) + ": the system bus passed no descriptor"});
    }
    // The reply keeps its own copy and closes it; ours is the program's to own.
    UniqueFd fd(::fcntl(handed.fileDescriptor(), F_DUPFD_CLOEXEC, 0));
    if (!fd) {
        return fail(errno, IoOp::Open);
    }
    return fd;
}

Status UDisksAccess::unmount(const MountedFilesystem& filesystem) {
    const Request request{IoOp::Unmount, filesystem.source};
    beforeRequest();
    // The number recorded for the mount is preferred because it needs no stat of the source path;
    // 0 means it is not known, and then the source has to name a block device.
    const auto object = filesystem.deviceNumber != 0
                            ? blockObjectOf(request, static_cast<dev_t>(filesystem.deviceNumber))
                            : blockObjectOf(request);
    if (!object) {
        return tl::unexpected(object.error());
    }
    const auto reply =
        call(request, methodCall(*object, kFilesystem, QStringLiteral("Unmount"), {QVariantMap{}}),
             kAskTimeoutMs);
    if (!reply) {
        return tl::unexpected(reply.error());
    }
    return {};
}

Result<std::filesystem::path> UDisksAccess::mount(const std::string& devicePath) {
    const Request request{IoOp::Mount, devicePath};
    beforeRequest();
    const auto object = blockObjectOf(request);
    if (!object) {
        return tl::unexpected(object.error());
    }
    const auto reply =
        call(request, methodCall(*object, kFilesystem, QStringLiteral("Mount"), {QVariantMap{}}),
             kAskTimeoutMs);
    if (!reply) {
        return tl::unexpected(reply.error());
    }
    // The first value of the reply is the mount point udisks2 chose.
    return std::filesystem::path(reply->arguments().value(0).toString().toStdString());
}

Status UDisksAccess::format(const FormatRequest& formatRequest) {
    const Request request{IoOp::Format, formatRequest.devicePath};
    beforeRequest();
    const auto object = blockObjectOf(request);
    if (!object) {
        return tl::unexpected(object.error());
    }
    // Any kind other than Fat32 is formatted as exFAT below, so a new FilesystemKind needs its own
    // case here.
    const bool fat = formatRequest.kind == FilesystemKind::Fat32;
    QVariantMap options;
    if (!formatRequest.label.empty()) {
        options.insert(QStringLiteral("label"), QString::fromStdString(formatRequest.label));
    }
    if (fat) {
        // udisks2 before 2.10 ignores mkfs-args; mkfs.fat then chooses FAT32 itself from
        // 512 MiB upwards.
        options.insert(QStringLiteral("mkfs-args"),
                       QStringList{QStringLiteral("-F"), QStringLiteral("32")});
    }
    const auto reply =
        call(request,
             methodCall(*object, kBlock, QStringLiteral("Format"),
                        {fat ? QStringLiteral("vfat") : QStringLiteral("exfat"), options}),
             kFormatTimeoutMs);
    if (!reply) {
        return tl::unexpected(reply.error());
    }
    return {};
}

// The access that was installed before is kept alive in m_previous until the destructor puts it
// back.
InstalledUDisksAccess::InstalledUDisksAccess(std::function<void()> beforeFirstRequest)
    : m_previous(
          SetPrivilegedAccess(std::make_shared<UDisksAccess>(std::move(beforeFirstRequest)))) {}

InstalledUDisksAccess::~InstalledUDisksAccess() {
    // Objects that overlap have to go in reverse order of creation; otherwise an older one's
    // m_previous would replace an access that is still meant to be in force.
    SetPrivilegedAccess(std::move(m_previous));
}

} // namespace quilvorn::storage::udisks
