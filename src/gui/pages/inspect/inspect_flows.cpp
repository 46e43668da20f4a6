// The Inspect page's transfers: reading the window, Commit with its check, "Copy To File...".

#include "gui/main_window.h"
#include "gui/pages/inspect/dump_file.h"
#include "gui/pages/inspect/inspect_texts.h"
#include "gui/pages/inspect/piece_transfer.h"
#include "gui/pages/inspect_page.h"
#include "gui/pages/medium_mounts.h"
#include "gui/pages/open_error.h"
#include "gui/widgets/hex_view/hex_view.h"
#include "gui/widgets/progress_popup.h"
#include "storage/aligned_buffer.h"
#include "storage/device_access.h"
#include "storage/raw_device.h"
#include "storage/raw_write_rule.h"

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
    if (a.size() != b.size()) {
        return length;
    }
    return std::nullopt;
}

} // namespace

class CInspectDialog::FlowScope {
public:
    explicit FlowScope(CInspectDialog& page) : m_page(page) { ++m_page.m_flowDepth; }
    ~FlowScope() {
        if (--m_page.m_flowDepth != 0) {
            return;
        }
        // What arrived during the flow, in the order it would have come.
        if (std::exchange(m_page.m_driveChangePending, false)) {
            m_page.onDriveChanged();
        }
        if (std::exchange(m_page.m_readPending, false)) {
            m_page.ReadWindow();
        }
    }
    FlowScope(const FlowScope&) = delete;
    FlowScope& operator=(const FlowScope&) = delete;

private:
    CInspectDialog& m_page;
};

bool CInspectDialog::transferWindow(storage::BlockDevice& device, std::uint64_t base,
                                    std::span<std::byte> buffer, bool write, const char* what) {
    CProgressPopup popup(&mainWindow(), Latin1(text::kAccessTitle));
    popup.CenterWindow(this);
    popup.SetText(Latin1(what));
    popup.Show();
    const bool moved = TransferInPieces(
        buffer.size(), [&](int percent) { popup.SetPos(percent); },
        [&](std::uint64_t offset, std::size_t length) {
            const auto piece = buffer.subspan(offset, length);
            const auto result =
                write ? device.writeAt(base + offset, piece) : device.readAt(base + offset, piece);
            return result && *result == length;
        });
    popup.DestroyWindow();
    return moved;
}

void CInspectDialog::logEmptyDrive() {
    // A card that the system will not let us open has no size either: that is no empty drive.
    const QString drive = mainWindow().GetSelectedDrive();
    if (const auto refused =
            drive.isEmpty() ? std::nullopt : storage::AccessRefusal(drive.toStdString())) {
        logError(Latin1(text::kOpenFailed));
        logError(OpenErrorLine(drive, *refused));
        return;
    }
    logError(Latin1(text::kEmptyDrive));
}

void CInspectDialog::ReadWindow() {
    if (m_flowDepth > 0) {
        m_readPending = true;
        return;
    }
    FlowScope flow(*this);
    // 1. to 3.
    if (m_nMediumSizeMB <= 0) {
        logEmptyDrive();
        return;
    }
    const QString drive = mainWindow().GetSelectedDrive();
    if (drive.isEmpty()) {
        logError(Latin1(text::kEmptyDrive));
        return;
    }
    const std::uint64_t length = windowLengthOn(drive);
    if (length == 0) {
        // A position kept from a larger card, past this one's end.
        logError(Latin1(text::kReadFailed));
        return;
    }
    // 4. Shared: reading must work while the medium is mounted.
    auto device = storage::RawDevice::open(drive.toStdString(), storage::AccessMode::ReadOnly);
    if (!device) {
        logError(Latin1(text::kOpenFailed));
        logError(OpenErrorLine(drive, device.error()));
        return;
    }
    // 5. to 9.
    storage::AlignedBuffer buffer(length);
    const std::uint64_t base = windowBase();
    const bool read = transferWindow(*device, base, buffer.span(), false, text::kReadingText);
    // 10.
    if (!read) {
        logError(Latin1(text::kReadFailed));
        return;
    }
    m_view->load(buffer.span(), true);
    m_viewSource = WindowSource{drive, base, length};
}

void CInspectDialog::OnCommit() {
    if (m_flowDepth > 0) {
        return;
    }
    const QString drive = mainWindow().GetSelectedDrive();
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
    WriteWindow();
}

void CInspectDialog::WriteWindow() {
    if (m_flowDepth > 0) {
        return;
    }
    FlowScope flow(*this);
    // 1. to 3.
    if (m_nMediumSizeMB <= 0) {
        logError(Latin1(text::kEmptyDrive));
        return;
    }
    const QString drive = mainWindow().GetSelectedDrive();
    if (drive.isEmpty()) {
        logError(Latin1(text::kEmptyDrive));
        return;
    }
    const std::uint64_t length = windowLengthOn(drive);
    // Only where the view's bytes came from: the same drive, base and length.
    const WindowSource here{drive, windowBase(), length};
    if (m_viewSource != here) {
        logError(Latin1(text::kNotReadHere));
        return;
    }
    if (!UnmountMedium(mainWindow(), drive, Latin1(text::kNothingWritten))) {
        return;
    }
    // 4. Exclusive: nothing else may hold or mount the medium while the window is written.
    auto device = storage::RawDevice::open(drive.toStdString(), storage::AccessMode::ReadWrite);
    if (!device) {
        logError(Latin1(text::kOpenFailed));
        logError(OpenErrorLine(drive, device.error()));
        return;
    }
    // 5. to 9.
    storage::AlignedBuffer buffer(length);
    m_view->fetch(buffer.span());
    if (!transferWindow(*device, here.base, buffer.span(), true, text::kWritingText)) {
        logError(Latin1(text::kWriteFailed));
        return;
    }
    // A card that drops or misplaces writes answers a write without an error: read the window
    // back into the buffer and hold it against the view's copy, which still has what was
    // written.
    if (!transferWindow(*device, here.base, buffer.span(), false, text::kReadingText)) {
        logError(Latin1(text::kReadFailed));
        logError(Latin1(text::kCommitUnchecked));
        return;
    }
    // 10. The view shows what the medium holds now.
    if (const auto at = FirstDifference(buffer.span(), m_view->model().bytes())) {
        logError(
            Latin1(text::kCommitMismatch)
                .arg(QString::asprintf("%010llX", static_cast<unsigned long long>(here.base) + *at),
                     QString::asprintf("%08llX", static_cast<unsigned long long>(*at))));
    }
    m_view->load(buffer.span(), true);
}

void CInspectDialog::OnCopyToFile() {
    if (const auto selected = m_view->selection()) {
        copyToFile(*selected);
    }
}

void CInspectDialog::OnCopyButton() {
    if (!m_view->model().empty()) {
        copyToFile(m_view->selection().value_or(HexRange{0, m_view->model().size() - 1}));
    }
}

void CInspectDialog::copyToFile(const HexRange& selected) {
    if (m_flowDepth > 0) {
        return;
    }
    SaveFileRequest request;
    request.owner = m_view;
    request.filters =
        QStringList{QStringLiteral("Binary files (*.bin)"), QStringLiteral("All files (*.*)")};
    request.defaultSuffix = QStringLiteral("bin");
    const QString file = mainWindow().prompt().askSaveFile(request);
    if (file.isEmpty()) {
        return;
    }
    FlowScope flow(*this);
    const auto bytes =
        std::as_bytes(m_view->model().bytes().subspan(selected.first, selected.length()));
    DumpFile dump(file.toStdString());
    int error = dump.create();
    if (error == 0) {
        CProgressPopup popup(&mainWindow(), Latin1(text::kDumpTitle));
        popup.CenterWindow(m_view);
        popup.SetText(Latin1(text::kDumpText));
        popup.Show();
        TransferInPieces(
            bytes.size(), [&](int percent) { popup.SetPos(percent); },
            [&](std::uint64_t offset, std::size_t length) {
                error = dump.write(bytes.subspan(offset, length));
                return error == 0;
            });
        if (error == 0) {
            RunOffWindowThread([&] {
                error = dump.finish();
                return error == 0;
            });
        }
        popup.DestroyWindow();
    }
    if (error != 0) {
        logError(Latin1(text::kDumpFailed).arg(file, QString::fromLocal8Bit(std::strerror(error))));
    }
}

} // namespace quilvorn::gui
