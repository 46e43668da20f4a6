#include "gui/pages/diagnose/capacity_worker.h"

#include "engines/fake/fake_texts.h"
#include "engines/fake/journal_recovery.h"

#include <QMetaObject>
#include <system_error>

namespace quilvorn::gui {

namespace {

// The check's notes, sent from its thread.
class NoteSink final : public engines::FakeCheckSink {
public:
    explicit NoteSink(CapacityWorker& worker) : m_worker(worker) {}
    void onNote(const std::string& text) override {
        emit m_worker.note(QString::fromStdString(text), false);
    }

private:
    CapacityWorker& m_worker;
};

} // namespace

CapacityWorker::~CapacityWorker() {
    if (m_thread.joinable()) {
        m_stop.store(1);
        m_thread.join();
    }
}

bool CapacityWorker::start(storage::BlockDevice& device, std::string devicePath,
                           std::filesystem::path journalDirectory) {
    if (m_thread.joinable()) {
        return false;
    }
    m_stop.store(0);
    m_ended.store(false);
    m_recoveryBytes.store(0);
    m_progress.phase.store(static_cast<int>(engines::FakePhase::Starting));
    m_progress.placesChecked.store(0);
    m_progress.bytesWritten.store(0);
    m_progress.bytesRead.store(0);
    m_report = engines::FakeCheckReport{};
    try {
        m_thread = std::thread(
            [this, &device, path = std::move(devicePath), journals = std::move(journalDirectory)] {
                engines::PutBackLeftovers(journals, device, &m_recoveryBytes,
                                          [this](const std::string& line, bool fine) {
                                              emit note(QString::fromStdString(line), !fine);
                                          });
                NoteSink sink(*this);
                engines::FakeCheckParams params;
                params.device = &device;
                params.devicePath = path;
                params.journalDirectory = journals;
                params.stop = &m_stop;
                params.progress = &m_progress;
                params.sink = &sink;
                m_report = engines::RunFakeCheck(params);
                m_ended.store(true);
                QMetaObject::invokeMethod(
                    this, [this] { finish(); }, Qt::QueuedConnection);
            });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

std::uint64_t CapacityWorker::progressMark() const {
    return m_recoveryBytes.load() + m_progress.bytesRead.load() + m_progress.bytesWritten.load() +
           m_progress.placesChecked.load();
}

void CapacityWorker::finish() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
    emit ended();
}

} // namespace quilvorn::gui
