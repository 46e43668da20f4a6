#pragma once

// One card of a bench: its start, its test and its end, run on a worker thread of its own.
// Everything the run touches is the card's own (device, progress, stop, silence watch,
// buffers), so a card that fails, stops answering or is pulled ends only its own row.
//
//   BenchCard card(request, sink);      // sink gets the card's lines and its end
//   card.start();                       // the worker runs the start checks and the test
//   card.snapshot();                    // polled by the front end
//   card.stop();                        // this card only
//   card.join();                        // or the destructor, after stop()

#include "engines/bench/bench_result.h"
#include "engines/diag/diag_operation.h"
#include "engines/fake/fake_check.h"
#include "engines/stall_watch.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace quilvorn::engines {

// The largest transfer of a bench's diagnosis: with its read-ahead, a card holds a few MiB.
inline constexpr std::uint32_t kBenchTransferBytes = 1u << 20;

class BenchDiagSink;

struct BenchCardRequest {
    std::size_t index = 0; // the card's row, named in the sink's calls
    std::string device;    // whole-disk node (or a disk image)
    std::string slot;      // the slot's place, for the result
    BenchTest test = BenchTest::FakeCheck;
    bool listedEmpty = false;
    // The capacity check keeps the card's data through its undo journal here; empty: the
    // check is destructive (a bench that erases the cards anyway).
    std::filesystem::path journalDirectory;
    std::chrono::milliseconds silenceLimit = kCardSilenceLimit;
    std::uint32_t cyclePauseMs = 0;
};

// Receives a card's lines and its end, on the card's worker thread; must not block for long.
class BenchSink {
public:
    virtual ~BenchSink() = default;
    virtual void onLine(std::size_t index, BenchLineKind kind, const std::string& text) = 0;
    virtual void onEnded(std::size_t index, const BenchCardResult& result) = 0;
};

// What the front end shows while the card runs.
struct BenchSnapshot {
    bool ended = false;
    int percent = -1;     // 0..100, or -1 when the test does not know (the capacity check)
    std::string activity; // "Writing sector 1234", "Reading the stamps back", ...
    std::uint64_t bytesMoved = 0;
    double seconds = 0; // since the test began
    [[nodiscard]] double rateMBps() const { return seconds > 0 ? bytesMoved / seconds / 1e6 : 0; }
};

class BenchCard {
public:
    BenchCard(BenchCardRequest request, BenchSink& sink);
    BenchCard(const BenchCard&) = delete;
    BenchCard& operator=(const BenchCard&) = delete;
    ~BenchCard(); // stops the card and waits for its worker

    void start();
    void stop();
    void join();
    BenchSnapshot snapshot() const;
    const BenchCardRequest& request() const { return m_request; }

private:
    void run();
    BenchCardResult runDiagnose(BenchCardResult result, DiagOperation& op,
                                const BenchDiagSink& sink);
    BenchCardResult runFakeCheck(BenchCardResult result, storage::BlockDevice& device);
    void line(BenchLineKind kind, const std::string& text);
    std::uint64_t moved() const;

    const BenchCardRequest m_request;
    BenchSink& m_sink;
    std::atomic<int> m_stop{0};
    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_testing{false};
    std::atomic<std::int64_t> m_startedNs{0}; // steady clock, when the test itself began
    DiagRunState m_diag;
    // The diagnosis's size, to turn its position into bytes moved.
    std::atomic<std::uint64_t> m_diagPasses{0};
    std::atomic<std::uint64_t> m_diagCardBytes{0};
    std::atomic<std::uint64_t> m_diagSectorBytes{0};
    mutable std::atomic<std::uint64_t> m_diagBytes{0};
    FakeCheckProgress m_fake;
    std::atomic<std::uint64_t> m_recoveryBytes{0};
    std::thread m_worker; // last: starts once the rest is set
};

} // namespace quilvorn::engines
