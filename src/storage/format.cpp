/*
 * Puts a single FAT32 or exFAT file system on a block device or an image file. FormatMedium checks
 * label, path and tool, unmounts a block device, and then either runs mkfs itself through runTool
 * or hands the request to the installed privileged access. What fails before mkfs starts is
 * reported as CannotFormat, a failed mkfs run as DoneWithErrors. The checks come before the
 * unmounting, so that a request they refuse leaves the medium mounted.
 */
#include "format.h"

#include "device_access.h"
#include "mounts.h"
#include "unique_fd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <optional>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quilvorn::storage {

namespace fs = std::filesystem;

namespace {

void setText(std::string* errorText, std::string text) {
    if (errorText != nullptr) {
        *errorText = std::move(text);
    }
}

// UTF-16 code units of a UTF-8 text: characters beyond the basic plane take two.
std::size_t utf16Units(const std::string& utf8) {
    std::size_t count = 0;
    for (const unsigned char c : utf8) {
        // Bytes of the form 10xxxxxx continue a character and are skipped. A lead byte from 0xF0
        // up starts a four-byte character, which takes a surrogate pair: "é" counts 1, an emoji
        // such as U+1F600 counts 2.
        if ((c & 0xC0) != 0x80) {
            count += c >= 0xF0 ? 2 : 1;
        }
    }
    return count;
}

// mkfs lives in sbin, which an ordinary user's PATH may lack.
std::optional<std::string> findTool(const std::string& name, const fs::path& toolDirectory) {
    std::vector<std::string> dirs;
    // A given directory is the only place searched, with no fallback to PATH. It is made absolute
    // because the loop below skips relative entries.
    if (!toolDirectory.empty()) {
        dirs.push_back(fs::absolute(toolDirectory).string());
    } else {
        if (const char* path = std::getenv("PATH")) {
            const std::string all = path;
            for (std::size_t start = 0; start <= all.size();) {
                // Without a further colon, find gives npos and min turns it into the end of the
                // text. Setting start to end + 1 then ends the loop. Empty entries, which a shell
                // takes as the current directory, are dropped.
                const auto end = std::min(all.find(':', start), all.size());
                if (end > start) {
                    dirs.push_back(all.substr(start, end - start));
                }
                start = end + 1;
            }
        }
        for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
            dirs.emplace_back(dir);
        }
    }
    for (const auto& dir : dirs) {
        if (dir.empty() || dir.front() != '/') {
            continue; // a relative PATH entry would run whatever lies in the current directory
        }
        const auto candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// When started is false only startErrno has a meaning. An exitCode of -1 on a started run means
// that the program did not exit normally.
struct ToolRun {
    bool started = false;
    int startErrno = 0;
    int exitCode = -1;
    std::string errorOutput;
};

// Runs the program with its argument vector (no shell), stdout discarded, stderr kept.
ToolRun runTool(const std::vector<std::string>& argv) {
    ToolRun run;
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the new program, except for the copy that dup2
    // places on its stderr.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        run.startErrno = errno;
        return run;
    }
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);

    std::vector<char*> args;
    for (const auto& arg : argv) {
        // The pointers refer to the strings in argv, which outlive the spawn. The cast only
        // satisfies the char* const[] parameter.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or read would wait for an end of file
    // that cannot come while this process holds the pipe open.
    writeEnd.reset();
    if (rc != 0) {
        // posix_spawn returns its error number and need not set errno.
        run.startErrno = rc;
        return run;
    }
    run.started = true;

    char chunk[4096];
    // The pipe is drained before waiting for the exit. The other way round, a program that fills
    // the pipe would block on its write while this process waits for it.
    for (;;) {
        const ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        run.errorOutput.append(chunk, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // exitCode stays -1 here, so the caller sees a failure, and the signal's name makes sure
        // that there is a text to show.
        run.errorOutput += std::string("Terminated by signal: ") + ::strsignal(WTERMSIG(status));
    }
    while (!run.errorOutput.empty() &&
           (run.errorOutput.back() == '\n' || run.errorOutput.back() == ' ')) {
        run.errorOutput.pop_back();
    }
    return run;
}

FormatOutcome formatThroughAccess(const FormatRequest& request, std::string* errorText) {
    // Without an installed access there is no way to write the device, which is reported as a
    // plain permission error.
    const auto access = InstalledPrivilegedAccess();
    if (access == nullptr) {
        setText(errorText, request.devicePath + ": " + std::strerror(EACCES));
        return FormatOutcome::CannotFormat;
    }
    const auto formatted = access->format(request);
    if (formatted) {
        return FormatOutcome::Done;
    }
    setText(errorText, formatted.error().message());
    // Refused or unreachable: nothing was written. Any other failure came from mkfs.
    switch (formatted.error().code) {
    case EACCES:
    case EPERM:
    case ECONNREFUSED:
    case ENODEV:
        return FormatOutcome::CannotFormat;
    default:
        return FormatOutcome::DoneWithErrors;
    }
}

} // namespace

std::optional<std::string> ValidateVolumeLabel(FilesystemKind kind, const std::string& label) {
    for (const unsigned char c : label) {
        if (c < 0x20 || c == 0x7f) {
            return "The volume label contains a control character.";
        }
    }
    if (kind == FilesystemKind::Fat32) {
        // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative and
        // pass the ASCII test.
        for (const unsigned char c : label) {
            if (c >= 0x80) {
                return "A FAT32 volume label takes only ASCII characters.";
            }
            // strchr would also match a zero byte, against the end of its list, but the control
            // character check has already refused that one.
            if (std::strchr("*?.,;:/\\|+=<>[]\"", c) != nullptr) {
                return std::string("A FAT32 volume label cannot contain ") + static_cast<char>(c) +
                       ".";
            }
        }
        // All characters are ASCII by now, so the byte count is the character count.
        if (label.size() > 11) {
            return "A FAT32 volume label has at most 11 characters.";
        }
    } else if (utf16Units(label) > 11) {
        return "An exFAT volume label has at most 11 characters.";
    }
    return std::nullopt;
}

FormatOutcome FormatMedium(const FormatRequest& request, std::string* errorText,
                           const fs::path& toolDirectory) {
    setText(errorText, {});
    if (const auto problem = ValidateVolumeLabel(request.kind, request.label)) {
        setText(errorText, *problem);
        return FormatOutcome::CannotFormat;
    }
    // An absolute path cannot be taken for an option by mkfs.
    std::error_code ec;
    const auto device = fs::canonical(request.devicePath, ec);
    struct stat st {};
    if (request.devicePath.empty() || ec || ::stat(device.c_str(), &st) != 0) {
        // errno is read only when the path was resolved and stat failed; otherwise the error of
        // canonical is reported.
        setText(errorText, request.devicePath + ": " + std::strerror(ec ? ec.value() : errno));
        return FormatOutcome::CannotFormat;
    }
    // A regular file is accepted as an image to format; directories, character devices and the
    // like are refused.
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
        setText(errorText, request.devicePath + ": " + std::strerror(ENOTBLK));
        return FormatOutcome::CannotFormat;
    }
    const bool fat = request.kind == FilesystemKind::Fat32;
    // A device the process may not write is formatted by the privileged access, which runs
    // mkfs itself.
    const bool direct = MayWriteDirectly(device.string());
    const auto tool = findTool(fat ? "mkfs.fat" : "mkfs.exfat", toolDirectory);
    // A missing tool matters only when mkfs is to run in this process; the privileged access gets
    // no tool path from here.
    if (direct && !tool) {
        setText(errorText, fat ? "mkfs.fat was not found (package dosfstools)."
                               : "mkfs.exfat was not found (package exfatprogs).");
        return FormatOutcome::CannotFormat;
    }
    if (S_ISBLK(st.st_mode)) {
        // Mounted file systems must be gone before mkfs writes, since the kernel would go on using
        // its cached view of the old one. If one cannot be unmounted, nothing is written.
        if (auto unmounted = UnmountAll(device.string()); !unmounted) {
            setText(errorText,
                    "Cannot unmount " + request.devicePath + ": " + unmounted.error().message());
            return FormatOutcome::CannotFormat;
        }
    }
    if (!direct) {
        return formatThroughAccess({device.string(), request.kind, request.label}, errorText);
    }

    // The whole medium gets one file system, as removable media usually carry; -I lets
    // mkfs.fat write over a whole disk that still holds an old partition table.
    std::vector<std::string> argv = {*tool};
    if (fat) {
        argv.insert(argv.end(), {"-F", "32", "-I"});
        // An empty label adds no option at all, so mkfs does not receive an empty argument.
        if (!request.label.empty()) {
            argv.insert(argv.end(), {"-n", request.label});
        }
    } else if (!request.label.empty()) {
        argv.insert(argv.end(), {"-L", request.label});
    }
    argv.push_back(device.string());

    const auto run = runTool(argv);
    if (!run.started) {
        setText(errorText, *tool + ": " + std::strerror(run.startErrno));
        return FormatOutcome::CannotFormat;
    }
    // mkfs may have written part of the medium before failing, so this is not CannotFormat. Its
    // own stderr text is preferred to the bare exit status.
    if (run.exitCode != 0) {
        setText(errorText, run.errorOutput.empty()
                               ? *tool + " failed with exit status " + std::to_string(run.exitCode)
                               : run.errorOutput);
        return FormatOutcome::DoneWithErrors;
    }
    if (S_ISBLK(st.st_mode)) {
        // Let the kernel drop partitions that the new file system has overwritten; a device
        // without partition support refuses, which is fine.
        UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
        // The result is ignored, as the file system is complete by this point.
        if (fd) {
            (void)::ioctl(fd.get(), BLKRRPART);
        }
    }
    return FormatOutcome::Done;
}

} // namespace quilvorn::storage
