// Commit on the Inspect page: the question, the write and its check, and the cases where it
// must write nothing: declined, before any read, after a drive change or a failed read, a
// card that drops writes, a failing write, a mounted file system, a medium held by another.

#include "gui/pages/inspect/inspect_texts.h"
#include "gui/widgets/picture_button.h"
#include "inspect_test_support.h"
#include "storage/mounts.h"
#include "storage/units.h"

#include <QCheckBox>
#include <functional>

using quilvorn::gui::PromptAnswer;
using quilvorn::gui::PromptButtons;
using quilvorn::gui::PromptIcon;
using quilvorn::testing::Captions;
using quilvorn::testing::InspectHarness;
using quilvorn::testing::LoopDevice;
using quilvorn::testing::MountedExt4;
using quilvorn::testing::Pattern;
using quilvorn::testing::ProgressWatcher;
using quilvorn::testing::ReaderWith;
using quilvorn::testing::ReadFileAt;
using quilvorn::testing::SimCardConfig;
using quilvorn::testing::SimulatedCard;
using quilvorn::testing::SysfsTree;
using quilvorn::testing::WriteMedium;

namespace {

using quilvorn::storage::kMiB;
// The whole question when nothing is mounted, and only its beginning when mounted file systems are
// listed after it.
const QString kQuestion = QStringLiteral("Sure to commit changes to media?");
const QString kNotReadHere = QStringLiteral(
    "Nothing was written: the bytes in the view were not read from this drive at this position "
    "and length. Reload them first.");

// What the medium holds, read with its own unbuffered handle.
std::vector<std::uint8_t> ReadMedium(const std::string& device, std::uint64_t offset,
                                     std::size_t length) {
    auto raw = quilvorn::storage::RawDevice::open(device, quilvorn::storage::AccessMode::ReadOnly);
    if (!raw) {
        return {};
    }
    quilvorn::storage::AlignedBuffer buffer(length);
    const auto read = raw->readAt(offset, buffer.span());
    // A short read counts as a failure, so the caller gets either the full length or an empty
    // vector.
    if (!read || *read != length) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
    return {bytes, bytes + length};
}

// Two readers with their own loop devices, each 32 MiB with its own pattern in front.
struct TwoDrives {
    // Returns null with the reason in why when the devices cannot be set up, and the tests then
    // skip instead of failing.
    static std::unique_ptr<TwoDrives> create(std::string& why) {
        auto first = LoopDevice::create(32 * kMiB, &why);
        // The second device is tried only if the first was made, so that why keeps the reason of
        // the first failure.
        auto second = first ? LoopDevice::create(32 * kMiB, &why) : std::nullopt;
        if (!first || !second) {
            return nullptr;
        }
        auto drives = std::make_unique<TwoDrives>(std::move(*first), std::move(*second));
        // The seeds 10 and 20 differ, so the bytes in the view tell which drive they came from.
        if (!WriteMedium(drives->sdb.devicePath(), 0, Pattern(8 * kMiB, 10)) ||
            !WriteMedium(drives->sdc.devicePath(), 0, Pattern(8 * kMiB, 20))) {
            why = "cannot fill the drives";
            return nullptr;
        }
        auto secondReader = ReaderWith(drives->sdc.devicePath(), 32 * kMiB);
        // The first reader keeps the name it gets from ReaderWith, under which the tests find it
        // as "sdb". The second needs a name of its own. Their order here is their order in the
        // drive list: index 0, then index 1.
        secondReader.name = "sdc";
        drives->tree = std::make_unique<SysfsTree>(
            std::vector{ReaderWith(drives->sdb.devicePath(), 32 * kMiB), secondReader});
        return drives;
    }
    TwoDrives(LoopDevice first, LoopDevice second)
        : sdb(std::move(first)), sdc(std::move(second)) {}

    // Reads the backing files and not the loop devices, so it sees what really arrived there. Only
    // the patterned 8 MiB at the front of each drive are compared.
    bool untouched() const {
        return ReadFileAt(sdb.backingFile(), 0, 8 * kMiB) == Pattern(8 * kMiB, 10) &&
               ReadFileAt(sdc.backingFile(), 0, 8 * kMiB) == Pattern(8 * kMiB, 20);
    }

    // Members are destroyed in reverse order, so the tree goes first, while the devices its
    // readers refer to still exist.
    LoopDevice sdb;
    LoopDevice sdc;
    std::unique_ptr<SysfsTree> tree;
};

} // namespace

// Lets QVariant carry the function type, since the data table below hands each row's steps to the
// test through it. The macro has to stand outside every namespace.
Q_DECLARE_METATYPE(std::function<void(InspectHarness&)>)

class InspectCommitTest : public QObject {
    Q_OBJECT

private slots:
    // The window starts at 4096 MiB, which is 2^32 bytes, the first offset that does not fit in 32
    // bits. Cut to 32 bits it would become 0, and the checks on the backing file would fail. The
    // extra 64 MiB leave room for the window.
    void editsAreWrittenPastFourGiBAndReadBack() {
        std::string why;
        const std::uint64_t size = 4096 * kMiB + 64 * kMiB;
        auto loop = LoopDevice::create(size, &why);
        QUILVORN_QSKIP_UNLESS(loop, why);
        const auto before = Pattern(kMiB, 7);
        QVERIFY(WriteMedium(loop->devicePath(), 4096 * kMiB, before));
        SysfsTree tree({ReaderWith(loop->devicePath(), size)});
        InspectHarness h(tree.roots());
        h.showPage();
        // Positions are counted in MiB, so this is the offset the pattern was written to.
        h.moveTo(4096);
        QCOMPARE(h.viewBytes(0, kMiB), before);

        // Four bytes at the start and one half-byte at the end of the window.
        auto* view = h.page->hexView();
        view->setFocus();
        QTest::keyClicks(view, "DEADBEEF");
        // Ctrl+End puts the caret on the last byte of the window, where a single digit replaces
        // only the high half.
        QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(view, "0");
        auto expected = before;
        expected[0] = 0xDE;
        expected[1] = 0xAD;
        expected[2] = 0xBE;
        expected[3] = 0xEF;
        // The low half stays as it was read: a byte 0x5A, for example, would become 0x0A.
        expected[kMiB - 1] = static_cast<std::uint8_t>(expected[kMiB - 1] & 0x0F);
        // Four whole bytes and the half-changed one, which counts as a full edited byte.
        QCOMPARE(view->model().editedCount(), std::uint64_t{5});

        // Created after the page has done its first reads, so that it records the captions of the
        // commit alone.
        ProgressWatcher progress;
        const int from = h.logRows();
        h.page->commitButton()->click();
        h.settle();
        // No answer was queued, and the prompt then lets the commit go ahead, as the written bytes
        // below show. Tests that want a refusal have to queue No.
        QCOMPARE(h.prompt.requests.size(), std::size_t{1});
        QCOMPARE(h.prompt.requests[0].text, kQuestion);
        QCOMPARE(h.prompt.requests[0].caption, QStringLiteral("Commit changes"));
        QCOMPARE(h.prompt.requests[0].icon, PromptIcon::Question);
        QCOMPARE(h.prompt.requests[0].buttons, PromptButtons::YesNo);
        QCOMPARE(h.prompt.requests[0].owner.data(), static_cast<QWidget*>(h.page));
        QCOMPARE(h.errorsFrom(from), QStringList());
        QCOMPARE(h.log().size(), from); // a commit that worked logs nothing
        // The order matters: the window is written first and then read back for the check.
        QCOMPARE(progress.captions,
                 Captions("Accessing media", "Writing to media, please wait...", 2) +
                     Captions("Accessing media", "Reading from media, please wait...", 2));
        // The view shows the written bytes, unmarked, caret first, nothing selected.
        QVERIFY(!view->model().hasEdits());
        QCOMPARE(view->state().caret(), std::uint64_t{0});
        QVERIFY(!view->state().hasSelection());
        QCOMPARE(h.viewBytes(0, kMiB), expected);

        // The medium holds them, seen from outside the program, and Reload shows them.
        QCOMPARE(ReadFileAt(loop->backingFile(), 4096 * kMiB, kMiB), expected);
        // The start of the MiB before the window is still zero, so the write did not land one
        // window too low.
        QCOMPARE(ReadFileAt(loop->backingFile(), 4095 * kMiB, 16),
                 std::vector<std::uint8_t>(16, 0));
        // Reload reads the medium again, so the match does not rest on bytes that merely stayed in
        // the view.
        h.page->reloadButton()->click();
        h.settle();
        QCOMPARE(h.viewBytes(0, kMiB), expected);
    }

    void commitAnsweredNoWritesNothing() {
        std::string why;
        auto drives = TwoDrives::create(why);
        QUILVORN_QSKIP_UNLESS(drives, why);
        InspectHarness h(drives->tree->roots());
        h.showPage();
        QTest::keyClicks(h.page->hexView(), "00");
        // Declining leaves no trace in the log and on the drives, and the edits stay in the view,
        // so that they can still be committed later.
        h.prompt.answers = {PromptAnswer::No};
        const int from = h.logRows();
        h.page->commitButton()->click();
        h.settle();
        QCOMPARE(h.log().size(), from);
        QVERIFY(drives->untouched());
        QVERIFY(h.page->hexView()->model().hasEdits());
    }

    // Each row brings the page to a state where the bytes in the view do not belong to the
    // selected drive, position and length. The steps run on a new harness, before the commit.
    void commitWritesOnlyWhereTheBytesWereRead_data() {
        QTest::addColumn<std::function<void(InspectHarness&)>>("after");
        QTest::newRow("before any read")
            << std::function<void(InspectHarness&)>([](InspectHarness& h) {
                   // The bytes go straight into the view and the page is never shown, so no drive
                   // was read at all.
                   const auto bytes = Pattern(kMiB, 99);
                   h.page->hexView()->load(std::as_bytes(std::span(bytes)));
               });
        QTest::newRow("after a drive change while the page was hidden")
            << std::function<void(InspectHarness&)>([](InspectHarness& h) {
                   h.showPage();
                   // Leaving the tab first hides the page, so the view still holds bytes of the
                   // first drive when the second is selected.
                   h.window->tabControl()->setCurrentIndex(0);
                   h.selectDrive(1);
               });
        QTest::newRow("after a failed read at a new position")
            << std::function<void(InspectHarness&)>([](InspectHarness& h) {
                   h.showPage();
                   // A position past the end of the card, as one kept from a larger card.
                   h.page->positionSlider()->setMaximum(40);
                   h.moveTo(34);
               });
        QTest::newRow("after a failed read of a new length")
            << std::function<void(InspectHarness&)>([](InspectHarness& h) {
                   h.showPage();
                   h.page->positionSlider()->setMaximum(40);
                   // Position 33 is past the end too. The length is changed there, so the read
                   // with the new length fails as well.
                   h.moveTo(33);
                   h.selectLength(2);
               });
    }
    void commitWritesOnlyWhereTheBytesWereRead() {
        QFETCH(std::function<void(InspectHarness&)>, after);
        std::string why;
        auto drives = TwoDrives::create(why);
        QUILVORN_QSKIP_UNLESS(drives, why);
        InspectHarness h(drives->tree->roots());
        after(h);
        // Keys are typed only into a visible page. In the rows where it stays hidden, the commit
        // is refused without any typed edit.
        if (h.page->isVisible()) {
            QTest::keyClicks(h.page->hexView(), "0102");
        }
        // Taken after the row's steps, so that errors logged by their failed reads are not counted
        // with that of the commit.
        const int from = h.logRows();
        h.page->commitButton()->click();
        h.settle();
        QStringList errors = h.errorsFrom(from);
        QCOMPARE(errors, QStringList{kNotReadHere});
        QVERIFY(drives->untouched());
    }

    // Edits that were not committed are not dropped by a drive change or Refresh without asking;
    // kept, the drive stays; dropped, the view shows the drive now selected.
    void aDriveChangeAsksBeforeDroppingEdits_data() {
        QTest::addColumn<bool>("refresh");
        QTest::newRow("choosing another drive") << false;
        QTest::newRow("refresh") << true;
    }
    // Goes through the same change twice with unsaved edits: first answered No, which must leave
    // drive, bytes and log alone, then Yes, which must drop the edits.
    void aDriveChangeAsksBeforeDroppingEdits() {
        QFETCH(bool, refresh);
        std::string why;
        auto drives = TwoDrives::create(why);
        QUILVORN_QSKIP_UNLESS(drives, why);
        InspectHarness h(drives->tree->roots());
        h.showPage();
        auto* view = h.page->hexView();
        view->setFocus();
        QTest::keyClicks(view, "AB");
        // One action for both rounds, so that choosing a drive and Refresh are held to the same
        // rules.
        const auto change = [&] {
            if (refresh) {
                QTest::mouseClick(h.window->refreshButton(), Qt::LeftButton);
                h.settle();
            } else {
                h.selectDrive(1);
            }
        };

        h.prompt.answers = {PromptAnswer::No};
        const int rows = h.logRows();
        change();
        QCOMPARE(h.prompt.requests.size(), std::size_t{1});
        QCOMPARE(h.prompt.requests[0].caption, QStringLiteral("Uncommitted changes"));
        QCOMPARE(h.prompt.requests[0].buttons, PromptButtons::YesNo);
        // After No the drive list must show the old drive again, or the next commit would aim at a
        // drive the bytes did not come from.
        QCOMPARE(h.window->driveComboBox()->currentIndex(), 0);
        QCOMPARE(h.window->GetSelectedDrive(),
                 QString::fromStdString(drives->tree->roots().dev / "sdb"));
        QCOMPARE(view->model().byteAt(0), std::uint8_t{0xAB});
        QCOMPARE(h.logRows(), rows); // no refresh happened
        // The kept edits still go where they were read.
        h.prompt.answers = {PromptAnswer::Yes};
        h.page->commitButton()->click();
        h.settle();
        QCOMPARE(ReadFileAt(drives->sdb.backingFile(), 0, 1), std::vector<std::uint8_t>{0xAB});

        // The caret is back at 0 after the commit, so these digits fall on the byte just written.
        // Once they are dropped, a refresh has to show 0xAB there and not 0xCD.
        QTest::keyClicks(view, "CD");
        h.prompt.answers = {PromptAnswer::Yes};
        change();
        QVERIFY(!view->model().hasEdits());
        const int expectedIndex = refresh ? 0 : 1;
        QCOMPARE(h.window->driveComboBox()->currentIndex(), expectedIndex);
        // Refresh keeps the same card, read again with the committed byte.
        const auto expected =
            refresh ? std::vector<std::uint8_t>{0xAB, Pattern(2, 10)[1]} : Pattern(2, 20);
        QCOMPARE(h.viewBytes(0, 2), expected);
    }

    void aCardThatDropsWritesFailsTheCheck() {
        // 3 MiB of real storage behind 64 MiB: the window's last MiB lands on its first.
        SimCardConfig config;
        // Offset 3 MiB + 0x10 falls on 0x10 again. The edit is written there first, and the
        // unedited last MiB of the window then overwrites it with zero, so the check finds 0 where
        // 0xAB was written.
        config.advertisedBytes = 64 * kMiB;
        config.realBytes = 3 * kMiB;
        std::string why;
        auto card = SimulatedCard::create(config, &why);
        QUILVORN_QSKIP_UNLESS(card, why);
        SysfsTree tree({ReaderWith(card->devicePath(), 64 * kMiB)});
        InspectHarness h(tree.roots());
        h.showPage();
        h.selectLength(2);
        auto* view = h.page->hexView();
        // An offset other than 0 shows that the message names the place of the difference and not
        // just the start of the window.
        view->setCaret(0x10);
        QTest::keyClicks(view, "AB");
        const int from = h.logRows();
        h.page->commitButton()->click();
        h.settle();
        QCOMPARE(h.errorsFrom(from),
                 QStringList{"The medium does not hold the written bytes: the first difference "
                             "is at Base:0000000010h (offset 00000010 in the view)."});
        // The view shows what the card holds.
        QCOMPARE(view->model().byteAt(0x10), std::uint8_t{0});
        // The bytes read back replace the edits, so a failed check leaves nothing marked as
        // uncommitted.
        QVERIFY(!view->model().hasEdits());
    }

    void aFailingWriteIsReported() {
        SimCardConfig config;
        config.advertisedBytes = 64 * kMiB;
        // The failing 512 bytes lie half a MiB in, while the edit is at offset 0. The error is met
        // all the same, because a commit writes the window and not just the edited bytes.
        config.writeErrors = {{kMiB / 2, kMiB / 2 + 512}};
        std::string why;
        auto card = SimulatedCard::create(config, &why);
        QUILVORN_QSKIP_UNLESS(card, why);
        SysfsTree tree({ReaderWith(card->devicePath(), 64 * kMiB)});
        InspectHarness h(tree.roots());
        h.showPage();
        QTest::keyClicks(h.page->hexView(), "77");
        const int from = h.logRows();
        h.page->commitButton()->click();
        h.settle();
        QCOMPARE(h.errorsFrom(from), QStringList{"Unexpected error when writing."});
        // Unlike a failed check, a failed write keeps the edits in the view, so that the commit
        // can be tried again.
        QVERIFY(h.page->hexView()->model().hasEdits());
    }

    void aMountedFileSystemIsNamedAndUnmountedFirst() {
        std::string why;
        auto ext4 = MountedExt4::create(32 * kMiB, &why);
        QUILVORN_QSKIP_UNLESS(ext4, why);
        SysfsTree tree({ReaderWith(ext4->devicePath(), 32 * kMiB)});
        InspectHarness h(tree.roots());
        h.showPage(); // reading works while it is mounted
        QCOMPARE(h.page->hexView()->model().size(), kMiB);
        // Offset 0 is in the first 1024 bytes, which ext4 leaves free ahead of its superblock. The
        // byte is zero until the commit, and changing it does not damage the file system.
        QTest::keyClicks(h.page->hexView(), "AB");
        const std::string mountPoint = ext4->mountPoint().string();

        h.prompt.answers = {PromptAnswer::No};
        h.page->commitButton()->click();
        h.settle();
        const QString question = h.prompt.requests.back().text;
        // Only the beginning is compared, up to the file system type. What follows in the brackets
        // is left open.
        QVERIFY2(question.startsWith(kQuestion +
                                     "\n\nThese mounted file systems will be "
                                     "unmounted first:\n" +
                                     QString::fromStdString(mountPoint) + " (ext4, "),
                 qPrintable(question));
        // No must come before any unmounting: the file system is still mounted and the first byte
        // still zero.
        QCOMPARE(quilvorn::storage::MountedFilesystemsOf(ext4->devicePath()).size(),
                 std::size_t{1});
        QCOMPARE(ReadMedium(ext4->devicePath(), 0, 512)[0], std::uint8_t{0});

        const int from = h.logRows();
        h.page->commitButton()->click();
        h.settle();
        // The unmounting is the only thing logged, since a commit that works adds no line of its
        // own.
        QCOMPARE(h.log().mid(from),
                 QStringList{"Unmounted " + QString::fromStdString(mountPoint) + "."});
        QVERIFY(quilvorn::storage::MountedFilesystemsOf(ext4->devicePath()).empty());
        QCOMPARE(ReadMedium(ext4->devicePath(), 0, 512)[0], std::uint8_t{0xAB});
    }

    void aMediumHeldByAnotherIsNotWritten() {
        std::string why;
        auto drives = TwoDrives::create(why);
        QUILVORN_QSKIP_UNLESS(drives, why);
        InspectHarness h(drives->tree->roots());
        h.showPage();
        QTest::keyClicks(h.page->hexView(), "00");
        // Another exclusive holder: a second run on the same card.
        quilvorn::storage::UniqueFd holder(
            ::open(drives->sdb.devicePath().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
        QVERIFY(holder);
        const int from = h.logRows();
        // The number of prompts so far, to show that the commit adds none.
        const int boxes = h.prompt.requests.size();
        h.page->commitButton()->click();
        h.settle();
        // Refused before the Commit question is asked.
        QCOMPARE(h.errorsFrom(from),
                 QStringList{QString(quilvorn::gui::inspect_text::kMediumBusy)});
        QCOMPARE(h.prompt.requests.size(), boxes);
        QVERIFY(drives->untouched());
    }
};

QTEST_MAIN(InspectCommitTest)
#include "inspect_commit_test.moc"
