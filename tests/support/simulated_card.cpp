/*
 * Runs a FUSE card server as a child process and puts a loop device over the file it serves, so
 * that a test gets a real block device with the faults of its configuration. create() makes the
 * mount directory, forks the server, waits for one byte on a pipe that says the mount is up, then
 * opens the card file and attaches the loop. Each resource goes into the card object once it
 * exists, so an early return lets the destructor undo what was done. While the card lives,
 * resize() and requests() talk to the server through files in the mount.
 */
#include "storage/direct_io.h"
#include "support/simulated_media.h"
#include "support/test_media_sweep.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef QUILVORN_SIMCARD_PATH
#error "QUILVORN_SIMCARD_PATH must name the quilvorn-simcard program"
#endif

namespace quilvorn::testing {

namespace {

// Bounds the one poll() in create(). A server that dies sooner is noticed at once, because its end
// of the pipe closes.
constexpr int kMountTimeoutMs = 15000;
// Used twice and must agree: the child moves the pipe to this number, and --ready-fd tells the
// server to write there.
constexpr int kServerReadyFd = 3;

void setReason(std::string* whyNot, const std::string& reason) {
    if (whyNot != nullptr) {
        *whyNot = reason;
    }
}

// The end stays exclusive: bytes 512 to 1023 are written as 512:1024.
std::string rangeArgument(const ByteRange& range) {
    return std::to_string(range.begin) + ":" + std::to_string(range.end);
}

// The first element is the program path, which startServer() also hands to execv() as the file to
// run. The mount directory comes last, as the only argument without an option name; its parent,
// /tmp for /tmp/x, is the store directory.
std::vector<std::string> serverArguments(const SimCardConfig& config, const std::string& mountDir) {
    const CardShape shape = ShapeOf(config);
    const CardPace pace = PaceOf(config);
    std::vector<std::string> args = {
        QUILVORN_SIMCARD_PATH,
        "--advertised-bytes=" + std::to_string(shape.advertisedBytes),
        "--real-bytes=" + std::to_string(shape.realBytes),
        std::string("--fake=") + FakeKindName(shape.kind),
        std::string("--read-back=") + ReadBackName(shape.readBack),
        "--window-bytes=" + std::to_string(shape.windowBytes),
        "--mask-bytes=" + std::to_string(shape.maskBytes),
        "--write-cache-bytes=" + std::to_string(shape.writeCacheBytes),
        std::string("--write-cache-kind=") + CacheKindName(shape.cacheKind),
        "--delay-us=" + std::to_string(pace.delayUsPerRequest),
        "--read-bandwidth=" + std::to_string(pace.readBytesPerSecond),
        "--write-bandwidth=" + std::to_string(pace.writeBytesPerSecond),
        "--fast-cache-bytes=" + std::to_string(config.writeTiming.fastCacheBytes),
        "--after-cache-bandwidth=" + std::to_string(config.writeTiming.afterCacheBytesPerSecond),
        "--drain-bandwidth=" + std::to_string(config.writeTiming.drainBytesPerSecond),
        "--stall-ms=" + std::to_string(config.writeTiming.stallMs),
        "--stall-every-bytes=" + std::to_string(config.writeTiming.stallEveryBytes),
        "--store-dir=" + std::filesystem::path(mountDir).parent_path().string(),
        "--ready-fd=" + std::to_string(kServerReadyFd),
    };
    // One option per range, so an empty list adds nothing and the order of the ranges is kept.
    for (const ByteRange& range : config.readErrors) {
        args.push_back("--read-error=" + rangeArgument(range));
    }
    for (const ByteRange& range : config.writeErrors) {
        args.push_back("--write-error=" + rangeArgument(range));
    }
    for (const ByteRange& range : config.corrupt) {
        args.push_back("--corrupt=" + rangeArgument(range));
    }
    args.push_back(mountDir);
    return args;
}

// Waits for the child to end; false if it is still running at the deadline.
bool reapWithin(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr) {
    // Steady time, so that setting the system clock neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int wstatus = 0;
        const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
        // A child that still runs gives 0 and falls through to the deadline. ECHILD means there is
        // nothing left to wait for, which counts as ended; the status is then the initial 0.
        if (done == pid || (done < 0 && errno == ECHILD)) {
            if (status != nullptr) {
                *status = wstatus;
            }
            return true;
        }
        // Checked after waitpid(), so that even a zero timeout looks at the child once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Escalates from 5 s of waiting to SIGTERM with 2 s and SIGKILL with 5 s, so a stuck server holds
// up tear-down for about 12 s.
void stopServer(pid_t pid) {
    // A card without a server has -1 here; kill() would take 0 as the whole process group and -1
    // as every process it may signal.
    if (pid <= 0) {
        return;
    }
    // Unmounting ends its loop; a server that hangs gets signals.
    if (reapWithin(pid, std::chrono::seconds(5))) {
        return;
    }
    ::kill(pid, SIGTERM);
    if (reapWithin(pid, std::chrono::seconds(2))) {
        return;
    }
    ::kill(pid, SIGKILL);
    reapWithin(pid, std::chrono::seconds(5));
}

// Takes the raw status from waitpid(). A server that could not be executed shows as exit status
// 127, one whose pipe could not be moved as 125.
std::string describeExit(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("signal ") + ::strsignal(WTERMSIG(status));
    }
    return "unknown end";
}

// Starts the server with the write end of the ready pipe; returns its pid or -1.
pid_t startServer(const std::vector<std::string>& args, int readyWriteFd) {
    // The pointers lead into args, which must stay unchanged until exec. The array is built before
    // fork(), as allocating in the child could block on a heap lock that another thread held.
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    // Child: only async-signal-safe calls until exec. The server ends with the thread that
    // made it (the test), and fusermount3's auto_unmount then removes the mount.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl() took effect would never trigger the death signal; the
    // changed parent pid reveals that case.
    if (::getppid() != parent) {
        ::_exit(126);
    }
    // The server keeps only stdio and the ready pipe (as descriptor 3): a pipe the test left
    // inheritable must not stay open in a process that outlives the test's reads.
    if (::dup2(readyWriteFd, kServerReadyFd) != kServerReadyFd) {
        ::_exit(125);
    }
    ::close_range(kServerReadyFd + 1, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

} // namespace

std::optional<SimulatedCard> SimulatedCard::create(const SimCardConfig& config,
                                                   std::string* whyNot) {
    if (const std::string reason = deviceFixturesUnavailableReason(); !reason.empty()) {
        setReason(whyNot, reason);
        return std::nullopt;
    }
    if (::access(QUILVORN_SIMCARD_PATH, X_OK) != 0) {
        setReason(whyNot, std::string("the card server is not built: ") + QUILVORN_SIMCARD_PATH);
        return std::nullopt;
    }
    sweepLeftoverTestMediaOnce();

    SimulatedCard card;
    card.m_config = config;
    std::string dir = "/tmp/" + testMediaStem("simcard") + "XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
        setReason(whyNot, std::string("cannot make a mount directory: ") + std::strerror(errno));
        return std::nullopt;
    }
    // Stored only after mkdtemp() succeeded and filled in the X characters, so release() never
    // removes a directory that was not made.
    card.m_mountDir = dir;

    int pipeFds[2];
    // Close-on-exec keeps both ends out of programs started by other threads. The copy dup2()
    // makes in the child lacks the flag and so reaches the server.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        setReason(whyNot, std::string("pipe: ") + std::strerror(errno));
        return std::nullopt;
    }
    storage::UniqueFd readyRead(pipeFds[0]);
    storage::UniqueFd readyWrite(pipeFds[1]);
    card.m_serverPid = startServer(serverArguments(config, dir), readyWrite.get());
    // With a write end still open here, a dying server would cause no end of file and the poll
    // would run its full time.
    readyWrite.reset();
    if (card.m_serverPid < 0) {
        setReason(whyNot, std::string("fork: ") + std::strerror(errno));
        return std::nullopt;
    }

    // One byte once FUSE is mounted; end of file if the server gave up.
    pollfd ready{readyRead.get(), POLLIN, 0};
    char byte = 0;
    const int polled = ::poll(&ready, 1, kMountTimeoutMs);
    // Catches a timeout (0), a failed poll (-1) and a closed pipe, where poll() returns 1 but
    // read() gets no byte.
    if (polled <= 0 || ::read(readyRead.get(), &byte, 1) != 1) {
        // This branch reaps the server itself, so the card gives up the pid and release() will not
        // wait for it again.
        const pid_t pid = std::exchange(card.m_serverPid, -1);
        int status = 0;
        // A server that closed the pipe is normally about to end, and the short wait collects its
        // status for the message; one still running is killed.
        if (!reapWithin(pid, std::chrono::milliseconds(500), &status)) {
            ::kill(pid, SIGKILL);
            reapWithin(pid, std::chrono::seconds(5), &status);
            setReason(whyNot, "quilvorn-simcard did not mount within the time allowed");
        } else {
            setReason(whyNot, "quilvorn-simcard did not mount (" + describeExit(status) + ")");
        }
        return std::nullopt;
    }

    // The loop's own direct I/O passes each block request to the server as one request.
    const std::filesystem::path file = card.cardFile();
    auto cardFd = storage::OpenDirect(file, O_RDWR | O_CLOEXEC);
    if (!cardFd) {
        setReason(whyNot, "cannot open " + file.string() + ": " + cardFd.error().message());
        return std::nullopt;
    }
    card.m_loop = LoopDevice::attach(file, cardFd->fd.get(), true, whyNot);
    if (!card.m_loop) {
        return std::nullopt;
    }
    // The card file belongs to the server's mount, so the loop must not delete it as it would a
    // backing file of its own.
    card.m_loop->m_ownsFile = false;
    return card;
}

// The source is left with no directory, pid -1 and no loop, so its destructor does nothing. The
// reset is needed because a moved-from optional still holds a value.
SimulatedCard::SimulatedCard(SimulatedCard&& other) noexcept
    : m_config(std::move(other.m_config)), m_mountDir(std::exchange(other.m_mountDir, {})),
      m_serverPid(std::exchange(other.m_serverPid, -1)), m_loop(std::move(other.m_loop)) {
    other.m_loop.reset();
}

// The held card is torn down first, or its server and mount would be lost; the self check keeps a
// self-move from destroying the card.
SimulatedCard& SimulatedCard::operator=(SimulatedCard&& other) noexcept {
    if (this != &other) {
        release();
        m_config = std::move(other.m_config);
        m_mountDir = std::exchange(other.m_mountDir, {});
        m_serverPid = std::exchange(other.m_serverPid, -1);
        m_loop = std::move(other.m_loop);
        other.m_loop.reset();
    }
    return *this;
}

SimulatedCard::~SimulatedCard() {
    release();
}

// Order matters: the loop holds the card file, so it goes first; then the unmount ends
// the server's loop, and the empty directory can go.
void SimulatedCard::release() {
    m_loop.reset();
    if (!m_mountDir.empty() && m_serverPid > 0) {
        // A plain unmount fails while a file in the mount is open. The lazy one detaches it from
        // the tree at once and completes when the last user is gone.
        if (::umount2(m_mountDir.c_str(), 0) != 0) {
            ::umount2(m_mountDir.c_str(), MNT_DETACH);
        }
    }
    stopServer(std::exchange(m_serverPid, -1));
    if (!m_mountDir.empty()) {
        ::rmdir(m_mountDir.c_str());
        m_mountDir.clear();
    }
}

// Needs a card that holds a loop, so not one that was moved from: the optional is not checked.
const std::string& SimulatedCard::devicePath() const {
    return m_loop->devicePath();
}

// Goes from the server to the kernel's view of the file and then to the loop. Any other order
// would let the loop take the old size. A size of 0 sends "size 0" and a newline.
std::string SimulatedCard::resize(std::uint64_t sizeBytes) {
    const std::string command = "size " + std::to_string(sizeBytes) + "\n";
    storage::UniqueFd control(
        ::open((m_mountDir / kControlFileName).c_str(), O_WRONLY | O_CLOEXEC));
    if (!control || ::write(control.get(), command.data(), command.size()) !=
                        static_cast<ssize_t>(command.size())) {
        return "the card server did not take the new size: " + std::string(std::strerror(errno));
    }
    // Looked at afresh, so that the kernel's idea of the file's size is the server's new one
    // before the loop takes it.
    struct stat st {};
    if (::stat(cardFile().c_str(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != sizeBytes) {
        return "the card file does not report the new size";
    }
    return m_loop->reloadCapacity();
}

// Expects "reads", a number, "writes", a number, split by white space. Anything else gives
// nullopt, so a caller can tell a missing answer from zero requests.
std::optional<SimCardRequests> SimulatedCard::requests() const {
    std::ifstream in(m_mountDir / kStatsFileName);
    SimCardRequests counts;
    std::string readsKey, writesKey;
    if (!(in >> readsKey >> counts.reads >> writesKey >> counts.writes) || readsKey != "reads" ||
        writesKey != "writes") {
        return std::nullopt;
    }
    return counts;
}

} // namespace quilvorn::testing
