// The Inspect page's transfers: reading the window, Commit with its check, "Copy To File...".
// Each runs on a thread of its own under a progress window; the page's controls wait
// meanwhile, the window does not. Transfers of the card are watched for a card that stops
// answering.

#include "gui/main_window.h"
#include "gui/pages/inspect/dump_file.h"
#include "gui/pages/inspect/inspect_texts.h"
#include "gui/pages/inspect/window_io.h"
#include "gui/pages/inspect_page.h"
#include "gui/pages/medium_mounts.h"
#include "gui/pages/open_error.h"
#include "gui/widgets/hex_view/hex_view.h"
#include "gui/widgets/progress_popup.h"
#include "storage/mounts.h"

#include <QComboBox>
#include <QPushButton>
#include <algorithm>
#include <cstring>

namespace quilvorn::gui {

namespace {

namespace text = inspect_text;

QString Latin1(const char* text) {
    return QString::fromLatin1(text);
}

// The first offset at which the two differ, or none.
std::optional<std::uint64_t> FirstDifference(std::span<const std::byte> a,
                                             std::span<const std::uint8_t> b) {
    const std::size_t length = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < length; ++i) {
        if (std::to_integer<std::uint8_t>(a[i]) != b[i]) {
            return i;
        }
    }
    // When one is the start of the other, the first offset past the shorter counts as the
    // difference: 512 bytes against 1024 that begin alike give 512.
    if (a.size() != b.size()) {
        return length;
    }
    return std::nullopt;
}

} // namespace

// Called on the worker's thread; both callbacks only post, so the popup is touched by the posted
// steps alone. The report holds post by reference and must not outlive the work it was made in.
// title and what travel as bare pointers into steps that run later, so they must be texts that
// live as long as the program.
TransferReport CInspectDialog::reportTo(const BackgroundTask::Post& post, const char* title,
                                        QWidget* over) {
    return TransferReport{[this, &post, title, over](const char* what) {
                              post([this, title, over, what] { showProgress(title, what, over); });
                          },
                          [this, &post](int percent) {
                              // A percentage that arrives while no popup is open is dropped.
                              post([this, percent] {
                                  if (m_popup) {
                                      m_popup->SetPos(percent);
                                  }
                              });
                          }};
}

// Each phase gets a new popup in place of the last one, so a transfer of several phases shows one
// window at a time.
void CInspectDialog::showProgress(const char* title, const char* what, QWidget* over) {
    endProgress();
    m_popup = std::make_unique<CProgressPopup>(&mainWindow(), Latin1(title));
    m_popup->CenterWindow(over);
    m_popup->SetText(Latin1(what));
    m_popup->Show();
}

void CInspectDialog::endProgress() {
    if (m_popup) {
        m_popup->DestroyWindow();
        m_popup.reset();
    }
}

// Every transfer gets a gauge of its own, shared by the page, the worker and the silence watch. It
// carries the stop flag and the bytes moved, and its address also tells one transfer from the
// next. The worker's copy keeps it alive after the page has dropped its own.
std::shared_ptr<TransferGauge> CInspectDialog::beginTransfer(Transfer kind) {
    if (m_gauge) {
        m_gauge->stop.store(true); // an abandoned read ends at its next piece
    }
    m_kind = kind;
    m_gauge = std::make_shared<TransferGauge>();
    setControlsEnabled(false);
    // A dump copies bytes already in memory to a file and never touches the card, so there is no
    // card to watch.
    if (kind != Transfer::Dump) {
        m_silence.start([gauge = m_gauge] { return gauge->moved.load(); }, [] { return false; },
                        [this, gauge = m_gauge] {
                            // The flag is raised at once, while the page's part is queued to its
                            // own thread. The transfer may end before that runs, so the gauge goes
                            // along for onCardSilent to compare.
                            gauge->stop.store(true);
                            QMetaObject::invokeMethod(
                                this, [this, gauge] { onCardSilent(gauge); }, Qt::QueuedConnection);
                        });
    }
    return m_gauge;
}

// Common end of each transfer, whether finished, cancelled or given up. It leaves the main
// window's busy state alone: whoever ends a commit must clear that too.
void CInspectDialog::endTransfer() {
    m_silence.end();
    endProgress();
    m_gauge.reset();
    m_kind = Transfer::None;
    setControlsEnabled(true);
}

void CInspectDialog::onCardSilent(const std::shared_ptr<TransferGauge>& gauge) {
    // The queued call still holds its gauge, so a newer transfer cannot have been given the same
    // address and the comparison is reliable.
    if (gauge != m_gauge) {
        return; // that transfer has ended already
    }
    // The card's log line came first; the thread stays with the card until it lets go.
    const Transfer kind = m_kind;
    m_transfer.abandon();
    // This resets m_kind, which is why the kind was copied first.
    endTransfer();
    // Only a commit made the main window busy, so only a commit releases it here.
    if (kind == Transfer::Commit) {
        mainWindow().SetBusy(false);
        logError(Latin1(text::kWriteFailed));
    } else {
        logError(Latin1(text::kReadFailed));
    }
}

// Does nothing during a commit or a dump, which run to their end.
void CInspectDialog::cancelRead() {
    if (m_kind == Transfer::Read) {
        // The flag must be raised before endTransfer, which drops the page's pointer to the gauge.
        m_gauge->stop.store(true);
        m_transfer.abandon();
        endTransfer();
    }
}

// A read may be asked for while another read is going: beginTransfer tells the older one to stop.
// Drive, base and length are taken here, before the work starts, so the result is recorded for the
// window it was read from even if the controls have moved since.
void CInspectDialog::ReadWindow() {
    if (m_kind == Transfer::Commit || m_kind == Transfer::Dump) {
        return; // the view's bytes are being written; what a read would show comes with them
    }
    const QString drive = mainWindow().GetSelectedDrive();
    if (drive.isEmpty()) {
        logError(Latin1(text::kEmptyDrive));
        return;
    }
    const std::uint64_t base = windowBase();
    const auto gauge = beginTransfer(Transfer::Read);
    m_transfer.startReporting<WindowIo>(
        [this, device = drive.toStdString(), base, length = windowLength(),
         gauge](const BackgroundTask::Post& post) {
            return ReadWindowOf(device, base, length, *gauge,
                                reportTo(post, text::kAccessTitle, this));
        },
        [this, drive, base](WindowIo io) {
            endTransfer();
            switch (io.failure) {
            case WindowFailure::None:
                // Only a successful read changes the view and m_viewSource, and both change
                // together. After a failure the old bytes stay, still tied to the place they came
                // from.
                m_view->load(io.bytes->span(), true);
                m_viewSource = WindowSource{drive, base, io.length};
                return;
            case WindowFailure::EmptyDrive:
                // A refusal explains why the drive looked empty, so it is logged as a failed open.
                if (io.refusal) {
                    logError(Latin1(text::kOpenFailed));
                    logError(OpenErrorLine(drive, *io.refusal));
                } else {
                    logError(Latin1(text::kEmptyDrive));
                }
                return;
            case WindowFailure::Open:
                logError(Latin1(text::kOpenFailed));
                logError(OpenErrorLine(drive, io.openError));
                return;
            default:
                logError(Latin1(text::kReadFailed));
                return;
            }
        });
}

void CInspectDialog::OnCommit() {
    if (m_kind != Transfer::None) {
        return;
    }
    const QString drive = mainWindow().GetSelectedDrive();
    // Without a drive there is nothing to look up; WriteWindow turns the empty name away.
    const auto holders = drive.isEmpty() ? storage::MediumHolders{}
                                         : storage::FindMediumHolders(drive.toStdString());
    if (holders.busy) {
        logError(Latin1(text::kMediumBusy));
        return;
    }
    if (mainWindow().MessageBox(Latin1(text::kCommitQuestion) + UnmountNotice(holders.mounted),
                                Latin1(text::kCommitCaption), PromptIcon::Question,
                                PromptButtons::YesNo, this) != PromptAnswer::Yes) {
        return;
    }
    // WriteWindow checks the transfer, drive and base for itself, which covers changes made while
    // the question was open.
    WriteWindow();
}

void CInspectDialog::WriteWindow() {
    if (m_kind != Transfer::None) {
        return;
    }
    const QString drive = mainWindow().GetSelectedDrive();
    if (m_nMediumSizeMB <= 0 || drive.isEmpty()) {
        logError(Latin1(text::kEmptyDrive));
        return;
    }
    // Only where the view's bytes came from: the same drive and base (the length the work
    // checks against the medium).
    const std::uint64_t base = windowBase();
    // With bytes read at base 0 and the controls since moved to another base, a write would put
    // them in the wrong place, so it is refused until that window has been read.
    if (!m_viewSource || m_viewSource->drive != drive || m_viewSource->base != base) {
        logError(Latin1(text::kNotReadHere));
        return;
    }
    // Sized by what was loaded into the view, while the window's present length is passed
    // separately. The work shares ownership, so the buffer outlasts an abandoned transfer whose
    // thread is still with the card.
    auto bytes = std::make_shared<storage::AlignedBuffer>(m_viewSource->length);
    m_view->fetch(bytes->span());
    // The drive stays chosen, and the window open, until the write has ended.
    mainWindow().SetBusy(true);
    const auto gauge = beginTransfer(Transfer::Commit);
    m_transfer.startReporting<WindowIo>(
        [this, device = drive.toStdString(), base, length = windowLength(), bytes,
         gauge](const BackgroundTask::Post& post) {
            return WriteWindowOf(device, base, length, bytes, *gauge,
                                 reportTo(post, text::kAccessTitle, this));
        },
        [this, drive, base](WindowIo io) {
            endTransfer();
            mainWindow().SetBusy(false);
            committed(drive, base, io);
        });
}

// Sorts out a commit's result in order: a window past the end first, then the clearance, then the
// failures of the transfer itself. Only a result that passes all of these is compared with the
// view.
void CInspectDialog::committed(const QString& drive, std::uint64_t base, const WindowIo& io) {
    if (io.failure == WindowFailure::PastEnd) {
        logError(Latin1(text::kNotReadHere));
        return;
    }
    if (!LogClearance(mainWindow(), drive, io.clearance, Latin1(text::kNothingWritten))) {
        return;
    }
    switch (io.failure) {
    case WindowFailure::Open:
        logError(Latin1(text::kOpenFailed));
        logError(OpenErrorLine(drive, io.openError));
        return;
    case WindowFailure::Write:
        logError(Latin1(text::kWriteFailed));
        return;
    case WindowFailure::ReadBack:
        // The write itself went through here; what failed is reading it back, so the second line
        // says the result is unchecked.
        logError(Latin1(text::kReadFailed));
        logError(Latin1(text::kCommitUnchecked));
        return;
    default:
        break;
    }
    // The view still has what was written; then it shows what the medium holds now.
    if (const auto at = FirstDifference(io.bytes->span(), m_view->model().bytes())) {
        // Gives the place on the medium, then the offset in the window. With base 0x100000 and a
        // difference at 0x200 these are 0000100200 and 00000200.
        logError(Latin1(text::kCommitMismatch)
                     .arg(QString::asprintf("%010llX", static_cast<unsigned long long>(base) + *at),
                          QString::asprintf("%08llX", static_cast<unsigned long long>(*at))));
    }
    // Also done after a mismatch, so the view and its source match the medium and a further commit
    // can start from them.
    m_view->load(io.bytes->span(), true);
    m_viewSource = WindowSource{drive, base, io.length};
}

void CInspectDialog::OnCopyToFile() {
    if (const auto selected = m_view->selection()) {
        copyToFile(*selected);
    }
}

void CInspectDialog::OnCopyButton() {
    if (!m_view->model().empty()) {
        // Without a selection the whole view is copied. The range names its last byte, so 512
        // bytes give 0 to 511; the check for an empty view keeps size() - 1 from wrapping round.
        copyToFile(m_view->selection().value_or(HexRange{0, m_view->model().size() - 1}));
    }
}

void CInspectDialog::copyToFile(const HexRange& selected) {
    if (m_kind != Transfer::None) {
        return;
    }
    SaveFileRequest request;
    request.owner = m_view;
    request.filters =
        QStringList{QStringLiteral("Binary files (*.bin)"), QStringLiteral("All files (*.*)")};
    request.defaultSuffix = QStringLiteral("bin");
    const QString file = mainWindow().prompt().askSaveFile(request);
    // No name chosen means no copy, and no transfer has begun yet that would need ending.
    if (file.isEmpty()) {
        return;
    }
    // A copy travels: the view may change while the file is written.
    const auto chosen = m_view->model().bytes().subspan(selected.first, selected.length());
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(chosen.begin(), chosen.end());
    const auto gauge = beginTransfer(Transfer::Dump);
    m_transfer.startReporting<int>(
        [this, path = file.toStdString(), bytes, gauge,
         over = static_cast<QWidget*>(m_view)](const BackgroundTask::Post& post) {
            const auto all = std::as_bytes(std::span<const std::uint8_t>(*bytes));
            const TransferReport report = reportTo(post, text::kDumpTitle, over);
            DumpFile dump(path);
            int error = dump.create();
            // Returning before the first phase is reported means a file that cannot be created
            // never opens a progress window.
            if (error != 0) {
                return error;
            }
            report.phase(text::kDumpText);
            TransferInPieces(all.size(), *gauge, report.percent,
                             [&](std::uint64_t offset, std::size_t length) {
                                 // error outlives the callback, so the errno of the failed piece
                                 // is still there once false has ended the loop.
                                 error = dump.write(all.subspan(offset, length));
                                 return error == 0;
                             });
            // finish() runs only when no write failed. Otherwise dump goes away uncommitted and a
            // plain file keeps its old content.
            return error != 0 ? error : dump.finish();
        },
        [this, file](int error) {
            endTransfer();
            if (error != 0) {
                // Both values go into one arg() call, so a file name that contains "%2" is not
                // itself filled in.
                logError(Latin1(text::kDumpFailed)
                             .arg(file, QString::fromLocal8Bit(std::strerror(error))));
            }
        });
}

} // namespace quilvorn::gui
