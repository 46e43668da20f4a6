// quilvorn-simcard: serves one file, "card", whose bytes behave like a faulty flash card
// (see card_store.h), and "stats" with the request counts. The test fixture puts a loop
// device over the card file. Every open is direct_io, so each read and write reaches this
// program and its error reaches the caller.

#define FUSE_USE_VERSION 35

#include "card_store.h"
#include "support/simcard/card_protocol.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fuse.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using quilvorn::testing::CacheKind;
using quilvorn::testing::CardOptions;
using quilvorn::testing::CardRange;
using quilvorn::testing::CardShape;
using quilvorn::testing::CardStore;
using quilvorn::testing::CardWriteTiming;
using quilvorn::testing::FakeKind;
using quilvorn::testing::kCardFileName;
using quilvorn::testing::kControlFileName;
using quilvorn::testing::kStatsFileName;
using quilvorn::testing::LimboReadBack;
using quilvorn::testing::ParseCacheKind;
using quilvorn::testing::ParseFakeKind;
using quilvorn::testing::ParseReadBack;

// What the FUSE callbacks share, handed to fuse_main as private data. The store belongs to main
// and must outlive the mount; readyFd is -1 when no notice is wanted or once it has been dealt
// with.
struct Server {
    CardStore* store = nullptr;
    int readyFd = -1;
};

// Works only inside a FUSE callback, since the context belongs to the request being served.
Server& server() {
    return *static_cast<Server*>(fuse_get_context()->private_data);
}

enum class Node { Root, Card, Stats, Control, None };

// FUSE paths start with a slash, which substr(1) drops: "/card" is compared as "card". The tree is
// flat, so "/card/x" matches nothing and gives None.
Node nodeOf(const char* path) {
    const std::string_view p(path);
    if (p == "/") {
        return Node::Root;
    }
    if (p.substr(1) == kCardFileName) {
        return Node::Card;
    }
    if (p.substr(1) == kStatsFileName) {
        return Node::Stats;
    }
    if (p.substr(1) == kControlFileName) {
        return Node::Control;
    }
    return Node::None;
}

// Built afresh for each read of the stats file. Those reads never reach the store, so looking at
// the counters does not change them.
std::string statsText() {
    return "reads " + std::to_string(server().store->readRequests()) + "\nwrites " +
           std::to_string(server().store->writeRequests()) + "\n";
}

void* init(fuse_conn_info*, fuse_config* config) {
    config->direct_io = 1;
    config->kernel_cache = 0;
    // With no attribute caching the kernel asks getattr again, so a size set through the control
    // file shows at the next look instead of after a timeout.
    config->attr_timeout = 0;
    Server& s = server();
    if (s.readyFd >= 0) {
        // The mount is up: tell the fixture.
        const char ready = 'R';
        // The leading :: picks the system call, as this namespace has a write of its own.
        if (::write(s.readyFd, &ready, 1) != 1) {
            std::perror("quilvorn-simcard: ready notice");
        }
        ::close(s.readyFd);
        // The descriptor is closed whether or not the notice went out, so a fixture waiting on a
        // pipe sees its end rather than hanging; -1 marks it as gone.
        s.readyFd = -1;
    }
    // libfuse makes the returned pointer the private data of later callbacks, so it must be the
    // same Server that server() expects.
    return &s;
}

int getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof(*st));
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    switch (nodeOf(path)) {
    case Node::Root:
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    case Node::Card:
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(server().store->advertisedBytes());
        return 0;
    // The size stays 0 from the memset although there is text to read; direct_io lets reads
    // through regardless of the reported size.
    case Node::Stats:
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        return 0;
    case Node::Control:
        st->st_mode = S_IFREG | 0200;
        st->st_nlink = 1;
        return 0;
    case Node::None:
        break;
    }
    return -ENOENT;
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
    if (nodeOf(path) != Node::Root) {
        return -ENOTDIR;
    }
    // Passing offset 0 to fill hands over the whole listing in one call, so the offset parameter
    // of readdir can be ignored.
    for (const char* name : {".", "..", kCardFileName, kStatsFileName, kControlFileName}) {
        fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int open(const char* path, fuse_file_info* fi) {
    const Node node = nodeOf(path);
    if (node == Node::None || node == Node::Root) {
        return node == Node::None ? -ENOENT : -EISDIR;
    }
    // Stats can only be opened for reading and control only for writing. read relies on this: it
    // sends whatever is not stats to the card, so a readable control file would return card bytes.
    if (node == Node::Stats && (fi->flags & O_ACCMODE) != O_RDONLY) {
        return -EACCES;
    }
    if (node == Node::Control && (fi->flags & O_ACCMODE) != O_WRONLY) {
        return -EACCES;
    }
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int read(const char* path, char* out, size_t size, off_t offset, fuse_file_info*) {
    if (nodeOf(path) == Node::Stats) {
        const std::string text = statsText();
        // "reads 3\nwrites 12\n" is 18 bytes: a read of 4096 at 0 returns 18, and the next one at
        // 18 returns 0, which ends the file.
        if (static_cast<std::size_t>(offset) >= text.size()) {
            return 0;
        }
        const std::size_t n = std::min(size, text.size() - static_cast<std::size_t>(offset));
        std::memcpy(out, text.data() + offset, n);
        return static_cast<int>(n);
    }
    return server().store->read(out, size, static_cast<std::uint64_t>(offset));
}

// "size <bytes>\n": the card reports that size from now on.
int control(const char* data, size_t size) {
    const std::string_view command(data, size);
    constexpr std::string_view kSize = "size ";
    std::uint64_t bytes = 0;
    // The number has to reach exactly to last, which leaves out one final newline: in "size
    // 4096\n" the digits take bytes 5 to 8 and last is data + 9. "size 40x" stops early and gives
    // EINVAL. The prefix is tested first, so that parsing starts inside the buffer.
    const char* last = data + size - (command.ends_with('\n') ? 1 : 0);
    if (!command.starts_with(kSize) ||
        std::from_chars(data + kSize.size(), last, bytes).ptr != last) {
        return -EINVAL;
    }
    server().store->setAdvertisedBytes(bytes);
    // The whole command counts as written, so the caller does not send a rest. The file offset
    // plays no part: each write must hold one complete command.
    return static_cast<int>(size);
}

int write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info*) {
    if (nodeOf(path) == Node::Control) {
        return control(data, size);
    }
    if (nodeOf(path) != Node::Card) {
        return -EACCES;
    }
    return server().store->write(data, size, static_cast<std::uint64_t>(offset));
}

// A write has been through the card model before it is answered, so no write is left pending here
// for a flush to wait on.
int fsync(const char*, int, fuse_file_info*) {
    return 0;
}

// "BEGIN:END" in bytes, END exclusive.
CardRange parseRange(const std::string& text) {
    CardRange range;
    const auto colon = text.find(':');
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // The order of the tests matters: the colon must exist before pointers are made from it, and
    // the bounds are compared after both numbers were read. "4096:8192" gives that range;
    // "8192:8192" is empty and refused.
    if (colon == std::string::npos ||
        std::from_chars(first, first + colon, range.begin).ptr != first + colon ||
        std::from_chars(first + colon + 1, last, range.end).ptr != last ||
        range.end <= range.begin) {
        throw CLI::ValidationError("range", "expected BEGIN:END with BEGIN < END, got " + text);
    }
    return range;
}

} // namespace

// Options are parsed and the store is made before anything is mounted, so a bad option or an
// impossible shape ends the program with a message and no ready byte.
int main(int argc, char** argv) {
    CLI::App app("Serves a simulated flash card as a FUSE file.");
    CardOptions options;
    std::vector<std::string> readErrors, writeErrors, corrupt;
    std::string mountDir;
    int readyFd = -1;
    std::string fakeKind = "wrap", readBack = "zeros", cacheKind = "recent";
    std::uint64_t bandwidth = 0;
    // A reference into options, so what the parser stores here reaches the CardStore. The kinds
    // arrive as text and are turned into enum values after parsing.
    CardShape& shape = options.shape;
    app.add_option("--advertised-bytes", shape.advertisedBytes, "size of the card file")
        ->required();
    app.add_option("--real-bytes", shape.realBytes,
                   "bytes really stored; addresses past them fake (0: none)");
    // The check runs during parsing and refuses unknown names, which is why the results of the
    // Parse calls further down can be ignored.
    app.add_option("--fake", fakeKind, "wrap, limbo, window, chain or error-tail")
        ->check([](const std::string& text) {
            FakeKind kind;
            return ParseFakeKind(text, kind) ? std::string() : "unknown kind " + text;
        });
    app.add_option("--read-back", readBack,
                   "what limbo and chain give for a lost write: zeros, ones, garbage or eio")
        ->check([](const std::string& text) {
            LimboReadBack value;
            return ParseReadBack(text, value) ? std::string() : "unknown read-back " + text;
        });
    app.add_option("--window-bytes", shape.windowBytes, "window: the window at the real end");
    app.add_option("--mask-bytes", shape.maskBytes, "chain: the power of two addresses wrap at");
    app.add_option("--write-cache-bytes", shape.writeCacheBytes,
                   "recent writes that read back right whatever became of them (0: none)");
    app.add_option("--write-cache-kind", cacheKind,
                   "recent (every write), dropped (only writes that found no storage) or loose "
                   "(a slot per sector number modulo its size, answering any address without "
                   "storage)")
        ->check([](const std::string& text) {
            CacheKind value;
            return ParseCacheKind(text, value) ? std::string() : "unknown cache kind " + text;
        });
    app.add_option("--read-error", readErrors, "BEGIN:END range whose reads fail with EIO");
    app.add_option("--write-error", writeErrors, "BEGIN:END range whose writes fail with EIO");
    app.add_option("--corrupt", corrupt, "BEGIN:END range whose reads come back altered");
    app.add_option("--delay-us", options.pace.delayUsPerRequest, "least time of every request");
    app.add_option("--bandwidth", bandwidth,
                   "bytes per second each request is held to (0: unlimited)");
    app.add_option("--read-bandwidth", options.pace.readBytesPerSecond,
                   "the same for reads alone (0: --bandwidth)");
    app.add_option("--write-bandwidth", options.pace.writeBytesPerSecond,
                   "the same for writes alone (0: --bandwidth)");
    CardWriteTiming& timing = options.writeTiming;
    app.add_option("--fast-cache-bytes", timing.fastCacheBytes,
                   "writes go at the write bandwidth while this many bytes fit in a fast cache "
                   "(0: none)");
    app.add_option("--after-cache-bandwidth", timing.afterCacheBytesPerSecond,
                   "bytes per second of the writes that find the fast cache full (0: unlimited)");
    app.add_option("--drain-bandwidth", timing.drainBytesPerSecond,
                   "bytes per second the fast cache empties while the card is idle (0: never)");
    app.add_option("--stall-ms", timing.stallMs, "one write busy this much longer ...");
    app.add_option("--stall-every-bytes", timing.stallEveryBytes,
                   "... every time this many more bytes were written (0: never)");
    app.add_option("--store-dir", options.storeDirectory, "where the unnamed store file lives");
    app.add_flag("--trace", options.trace, "log every request on stderr");
    app.add_option("--ready-fd", readyFd, "descriptor to write one byte to once mounted");
    app.add_option("mountpoint", mountDir, "empty directory to mount on")->required();
    try {
        app.parse(argc, argv);
        ParseFakeKind(fakeKind, shape.kind);
        ParseReadBack(readBack, shape.readBack);
        ParseCacheKind(cacheKind, shape.cacheKind);
        // A rate given for one direction wins over the common one: --bandwidth 10000000 with
        // --write-bandwidth 2000000 leaves writes at 2000000 and sets reads to 10000000. If all
        // are 0, both directions stay unlimited.
        for (auto* direction :
             {&options.pace.readBytesPerSecond, &options.pace.writeBytesPerSecond}) {
            if (*direction == 0) {
                *direction = bandwidth;
            }
        }
        // Ranges are parsed inside the try because parseRange throws a CLI::ValidationError, which
        // is a ParseError and so ends as a usage error like the others.
        for (const auto& text : readErrors) {
            options.readErrors.push_back(parseRange(text));
        }
        for (const auto& text : writeErrors) {
            options.writeErrors.push_back(parseRange(text));
        }
        for (const auto& text : corrupt) {
            options.corrupt.push_back(parseRange(text));
        }
    } catch (const CLI::ParseError& e) {
        // --help also arrives here as an exception; app.exit prints the fitting text and returns
        // the matching exit code, 0 for help.
        return app.exit(e);
    }

    // The store takes a copy, so changing options after this point has no effect on the card.
    CardStore store(options);
    if (const std::string error = store.open(); !error.empty()) {
        std::fprintf(stderr, "quilvorn-simcard: %s\n", error.c_str());
        return 1;
    }

    // Operations left null are answered by libfuse as not implemented; there is no truncate, for
    // instance, so the card's size changes through the control file alone.
    fuse_operations ops{};
    ops.init = init;
    ops.getattr = getattr;
    ops.readdir = readdir;
    ops.open = open;
    ops.read = read;
    ops.write = write;
    ops.fsync = fsync;

    // Foreground, one thread (a card serves one request at a time), and unmounted by
    // fusermount3 even when this process is killed.
    std::string program = argv[0];
    // The single thread is required, not just realistic: the store's counters, cache and timeline
    // have no lock. It also means that a request sleeping out its time holds up the others,
    // including reads of stats.
    std::string foreground = "-f", single = "-s", option = "-o";
    std::string mountOptions = "auto_unmount,fsname=quilvorn-simcard,subtype=quilvorn-simcard";
    // fuse_main wants writable char pointers, so they point into named strings that live until it
    // returns.
    char* fuseArgs[] = {program.data(), foreground.data(),   single.data(),
                        option.data(),  mountOptions.data(), mountDir.data()};
    Server state{&store, readyFd};
    // Blocks until the file system is unmounted; store and state are locals of main and so stay
    // valid for every callback.
    return fuse_main(static_cast<int>(std::size(fuseArgs)), fuseArgs, &ops, &state);
}
