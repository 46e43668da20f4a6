#pragma once

// The history's database on a thread of its own: the bench and history windows hand it their
// records and questions and get the answers back on their own thread, so that a slow or
// distant database never holds up the window.

#include "history/history_database.h"

#include <QObject>
#include <QPointer>
#include <QThread>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace quilvorn::gui {

// A test found by a search, with what the history knew of its card when it ran.
struct FoundTest {
    history::TestRecord test;
    std::string seenBefore; // history::SeenBeforeText, for the earlier tests of the card
};

class HistoryWorker {
public:
    template <class T> using Answer = std::function<void(const tl::expected<T, std::string>&)>;

    // location: none, the configured one (read on the worker's thread at first use).
    explicit HistoryWorker(std::optional<history::HistoryLocation> location = std::nullopt);
    HistoryWorker(const HistoryWorker&) = delete;
    HistoryWorker& operator=(const HistoryWorker&) = delete;
    // Stores what was handed in before, then closes the database.
    ~HistoryWorker();

    // Each answer is called on context's thread, unless context has gone by then.
    void record(history::TestRecord test, QObject* context, Answer<std::int64_t> answer);
    void seenBefore(std::string serial, std::string identityKey, QObject* context,
                    Answer<std::string> answer);
    void find(history::HistoryQuery query, QObject* context, Answer<std::vector<FoundTest>> answer);
    // Writes the tests as CSV to path (an existing file is replaced); the number written.
    void exportCsv(std::vector<history::TestRecord> tests, std::string path, QObject* context,
                   Answer<std::size_t> answer);

private:
    tl::expected<history::HistoryDatabase*, std::string> database();
    template <class T, class Work> void post(QObject* context, Answer<T> answer, Work work);

    std::optional<history::HistoryLocation> m_location;
    QThread m_thread;
    std::unique_ptr<QObject> m_inThread = std::make_unique<QObject>(); // lives on m_thread
    // Used on m_thread only.
    std::optional<history::HistoryDatabase> m_database;
    std::string m_openError;
};

} // namespace quilvorn::gui
