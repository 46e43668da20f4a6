/*
 * Queues each request as a function for m_inThread, an object that lives on m_thread, whose event
 * loop runs them one at a time in the order they came. post wraps that trip and the way back to
 * the thread of the context object. record, seenBefore and find reach the database through
 * database(), which opens it at the first need; exportCsv only formats records and writes a file.
 * The destructor uses the same queue to end the thread.
 */
#include "gui/bench/history_worker.h"

#include "history/seen_before.h"
#include "storage/host_file.h"

namespace quilvorn::gui {

HistoryWorker::HistoryWorker(std::optional<history::HistoryLocation> location)
    : m_location(std::move(location)) {
    // A queued call runs on the thread its receiver lives on, so this move is what brings the
    // posted work to m_thread.
    m_inThread->moveToThread(&m_thread);
    // The connection closes on the thread that opened it.
    QObject::connect(
        &m_thread, &QThread::finished, m_inThread.get(), [this] { m_database.reset(); },
        Qt::DirectConnection);
    // Started only after the connection above is made, so that the end of the thread cannot be
    // missed.
    m_thread.start();
}

// The quit travels as a queued call because a direct one could end the event loop with requests
// still waiting behind it.
HistoryWorker::~HistoryWorker() {
    // Last in the queue: whatever was handed in before is stored first.
    QMetaObject::invokeMethod(
        m_inThread.get(), [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
    // The queued requests use this object's members, so the members may go only after the thread
    // has ended. The wait lasts as long as the remaining work does.
    m_thread.wait();
}

// Opens the database once and hands out a pointer into m_database, which stays valid until the
// thread finishes. A failure is remembered in m_openError: later requests get the same text at
// once, without another attempt. An empty m_openError therefore means that no attempt has failed.
tl::expected<history::HistoryDatabase*, std::string> HistoryWorker::database() {
    if (!m_database && m_openError.empty()) {
        if (!m_location) {
            auto configured = history::ConfiguredLocation();
            if (!configured) {
                m_openError = configured.error();
                return tl::unexpected(m_openError);
            }
            m_location = *configured;
        }
        auto opened = history::HistoryDatabase::open(*m_location);
        if (opened) {
            m_database = std::move(*opened);
        } else {
            m_openError = "the history cannot be opened: " + opened.error();
        }
    }
    // Reached both by an open that has just failed and by later calls that find the remembered
    // error.
    if (!m_database) {
        return tl::unexpected(m_openError);
    }
    return &*m_database;
}

// Runs work on m_thread and then queues answer with its result to context's thread. If context is
// null or has gone, the work is still done and only the answer is dropped, so a record is stored
// even when its window has closed. The closure is mutable because answer is moved on out of it.
template <class T, class Work>
void HistoryWorker::post(QObject* context, Answer<T> answer, Work work) {
    QMetaObject::invokeMethod(
        m_inThread.get(),
        [context = QPointer<QObject>(context), answer = std::move(answer),
         work = std::move(work)]() mutable {
            tl::expected<T, std::string> result = work();
            if (context) {
                // Context is the receiver of this second call too, so Qt discards the answer if
                // context is destroyed before it is delivered.
                QMetaObject::invokeMethod(
                    context.data(), [answer = std::move(answer), result] { answer(result); },
                    Qt::QueuedConnection);
            }
        },
        Qt::QueuedConnection);
}

void HistoryWorker::record(history::TestRecord test, QObject* context,
                           Answer<std::int64_t> answer) {
    post<std::int64_t>(context, std::move(answer),
                       [this, test = std::move(test)]() -> tl::expected<std::int64_t, std::string> {
                           auto db = database();
                           if (!db) {
                               return tl::unexpected(db.error());
                           }
                           return (*db)->record(test);
                       });
}

void HistoryWorker::seenBefore(std::string serial, std::string identityKey, QObject* context,
                               Answer<std::string> answer) {
    post<std::string>(context, std::move(answer),
                      [this, serial = std::move(serial),
                       key = std::move(identityKey)]() -> tl::expected<std::string, std::string> {
                          auto db = database();
                          if (!db) {
                              return tl::unexpected(db.error());
                          }
                          // Both lookups run before either is checked; if both fail, the error of
                          // the first is reported.
                          const auto earlier = (*db)->seenBefore(serial, key);
                          const auto others = (*db)->otherCardsWithSerial(serial, key);
                          if (!earlier || !others) {
                              return tl::unexpected(!earlier ? earlier.error() : others.error());
                          }
                          return history::SeenBeforeText(*earlier, *others, serial);
                      });
}

// Looks up the history of each found test as well, which costs two further database calls a row.
void HistoryWorker::find(history::HistoryQuery query, QObject* context,
                         Answer<std::vector<FoundTest>> answer) {
    post<std::vector<FoundTest>>(
        context, std::move(answer),
        [this, query = std::move(query)]() -> tl::expected<std::vector<FoundTest>, std::string> {
            auto db = database();
            if (!db) {
                return tl::unexpected(db.error());
            }
            const auto tests = (*db)->find(query);
            if (!tests) {
                return tl::unexpected(tests.error());
            }
            std::vector<FoundTest> found;
            for (const auto& test : *tests) {
                FoundTest item{test, {}};
                const auto earlier = (*db)->seenBefore(test.serial, test.identityKey);
                const auto others = (*db)->otherCardsWithSerial(test.serial, test.identityKey);
                std::vector<history::TestRecord> before;
                // A failed lookup counts as an empty list here, so it affects the hint of one row
                // and does not fail the whole search.
                for (const auto& e : earlier ? *earlier : std::vector<history::TestRecord>{}) {
                    // Keeps only tests recorded before this one. If a card has the tests 3, 7 and
                    // 9, the row of 7 is given 3 alone, and the row of 3 is given none.
                    if (e.id < test.id) {
                        before.push_back(e);
                    }
                }
                item.seenBefore = history::SeenBeforeText(
                    before, others ? *others : std::vector<std::string>{}, test.serial);
                found.push_back(std::move(item));
            }
            return found;
        });
}

void HistoryWorker::exportCsv(std::vector<history::TestRecord> tests, std::string path,
                              QObject* context, Answer<std::size_t> answer) {
    // Captures neither this nor the database, so an export works even when the history cannot be
    // opened.
    post<std::size_t>(
        context, std::move(answer),
        [tests = std::move(tests),
         path = std::move(path)]() -> tl::expected<std::size_t, std::string> {
            const std::string text = history::ToCsv(tests);
            // The writer tells only whether the whole text was written; the reason shown to the
            // user comes from the error of SaveHostFile.
            const auto saved = storage::SaveHostFile(path, [&](int fd) {
                return static_cast<bool>(storage::WriteAll(fd, text.data(), text.size()));
            });
            if (!saved) {
                return tl::unexpected("cannot write " + path + ": " + saved.error().message());
            }
            // Counts records, not bytes or lines.
            return tests.size();
        });
}

} // namespace quilvorn::gui
