// A card that the system will not let the program open (udisks2 not running, consent refused)
// is told apart from a reader without a card and from an unformatted card: the pages say the
// card cannot be opened, the log gives the system's reason, and no page offers a format.
//
// The refusal comes through the storage layer's one seam for it: the card's node lies on a
// file system mounted nodev, so that open(2) fails with EACCES even for root, and the
// privileged access installed for the test answers as udisks2 does when it is not running.

#include "diagnose_test_support.h"
#include "engines/diag/diag_texts.h"
#include "gui/pages/inspect_page.h"
#include "gui/pages/open_error.h"
#include "gui/pages/promise/promise_page.h"
#include "gui/pages/speed_page.h"
#include "gui/widgets/picture_button.h"
#include "gui/widgets/tab_control.h"
#include "storage/device_access.h"
#include "storage/udisks/udisks_errors.h"

#include <QLabel>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using quilvorn::testing::DiagnoseHarness;
using quilvorn::testing::FakeBlockDevice;
using quilvorn::testing::SysfsTree;
namespace storage = quilvorn::storage;
namespace fs = std::filesystem;

namespace {

// Answers every request as udisks2's absent service does.
class ServiceNotRunning : public storage::PrivilegedAccess {
public:
    storage::Result<storage::UniqueFd> openDevice(const std::string& path, int) override {
        ++opens;
        return tl::unexpected(storage::udisks::ErrorFromReply(
            {storage::IoOp::Open, path}, "org.freedesktop.DBus.Error.ServiceUnknown", ""));
    }
    storage::Status unmount(const storage::MountedFilesystem&) override {
        return storage::fail(ECONNREFUSED, storage::IoOp::Unmount);
    }
    storage::Result<fs::path> mount(const std::string&) override {
        return storage::fail(ECONNREFUSED, storage::IoOp::Mount);
    }
    storage::Status format(const storage::FormatRequest&) override {
        return storage::fail(ECONNREFUSED, storage::IoOp::Format);
    }
    int opens = 0;
};

// A block node (of the first loop device's number; never opened) on a tmpfs mounted nodev.
class RefusedNode {
public:
    RefusedNode() {
        char pattern[] = "/tmp/quilvorn-refused-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            m_why = "mkdtemp failed";
            return;
        }
        m_folder = pattern;
        if (::mount("tmpfs", pattern, "tmpfs", MS_NODEV | MS_NOSUID, "size=64k") != 0) {
            m_why = std::string("cannot mount a tmpfs (root needed): ") + std::strerror(errno);
            return;
        }
        m_mounted = true;
        if (::mknod(node().c_str(), S_IFBLK | 0600, ::makedev(7, 0)) != 0) {
            m_why = std::string("mknod failed: ") + std::strerror(errno);
        }
    }
    ~RefusedNode() {
        if (m_mounted) {
            ::umount2(m_folder.c_str(), MNT_DETACH);
        }
        std::error_code ec;
        fs::remove_all(m_folder, ec);
    }
    RefusedNode(const RefusedNode&) = delete;
    RefusedNode& operator=(const RefusedNode&) = delete;

    fs::path node() const { return m_folder / "sdb"; }
    explicit operator bool() const { return m_why.empty(); }
    const std::string& why() const { return m_why; }

private:
    fs::path m_folder;
    bool m_mounted = false;
    std::string m_why;
};

// The test's access is installed for its length.
struct InstalledAccess {
    InstalledAccess() : access(std::make_shared<ServiceNotRunning>()) {
        before = storage::SetPrivilegedAccess(access);
    }
    ~InstalledAccess() { storage::SetPrivilegedAccess(before); }
    std::shared_ptr<ServiceNotRunning> access;
    std::shared_ptr<storage::PrivilegedAccess> before;
};

FakeBlockDevice ReaderOn(const fs::path& node) {
    FakeBlockDevice reader{"sdb", "usb", true, 62333952, "Generic", "SD/MMC Reader", {}, {}};
    reader.devNodeTarget = node;
    return reader;
}

} // namespace

class RefusedAccessTest : public QObject {
    Q_OBJECT

private slots:
    void theStorageLayerTellsARefusalFromAnEmptyReader() {
        RefusedNode refused;
        QUILVORN_QSKIP_UNLESS(refused, refused.why());
        InstalledAccess installed;
        const auto why = storage::AccessRefusal(refused.node().string());
        QVERIFY(why.has_value());
        QCOMPARE(why->code, ECONNREFUSED);
        QCOMPARE(QString::fromStdString(why->reason),
                 QString("Raw access to %1 needs the administrator: udisks2 is not running")
                     .arg(QString::fromStdString(refused.node().string())));
        // A node that opens, and one that fails for another reason, are no refusal.
        QVERIFY(!storage::AccessRefusal("/dev/null").has_value());
        QVERIFY(!storage::AccessRefusal("/nonexistent/sdz").has_value());
    }

    void thePagesSayTheCardCannotBeOpenedAndOfferNoFormat() {
        RefusedNode refused;
        QUILVORN_QSKIP_UNLESS(refused, refused.why());
        InstalledAccess installed;
        SysfsTree tree({ReaderOn(refused.node())});
        DiagnoseHarness h(tree.roots());
        const QString drive = h.window->GetSelectedDrive();
        const QString reason =
            QString("Raw access to %1 needs the administrator: udisks2 is not running.").arg(drive);

        // Diagnose: not an empty drive, and the reason in the log at once.
        QCOMPARE(h.page->driveText()->text(), QString(quilvorn::gui::kNoAccessText));
        QVERIFY(h.log().contains(reason));
        QVERIFY(!h.log().contains("Empty drive detected."));

        // Start and Q-Test: no offer to format, the handle error and the reason.
        for (auto* button : {h.page->startButton(), h.page->quickTestButton()}) {
            h.prompt.requests.clear();
            const int from = h.log().size();
            button->click();
            QVERIFY(h.waitStarted());
            QCOMPARE(h.prompt.requests.size(), std::size_t{1});
            QCOMPARE(h.prompt.requests[0].text, QString("Unable to create device handle!"));
            QCOMPARE(h.log().mid(from), QStringList({"Unable to create device handle.", reason}));
        }

        // Inspect: the open failed, with why; no "Empty drive.".
        int from = h.log().size();
        h.window->tabControl()->setCurrentIndex(2);
        QCoreApplication::processEvents();
        const auto* inspect = static_cast<quilvorn::gui::CInspectDialog*>(h.window->GetPage(2));
        QVERIFY(QTest::qWaitFor([inspect] { return !inspect->isBusy(); }, 20000));
        QCOMPARE(h.log().mid(from), QStringList({"Open drive failed.", reason}));

        // Speed: the reason, no question about formatting.
        h.prompt.requests.clear();
        h.window->tabControl()->setCurrentIndex(1);
        QCoreApplication::processEvents();
        from = h.log().size();
        auto* speed = static_cast<quilvorn::gui::CCardSpeedDlg*>(h.window->GetPage(1));
        speed->OnStartStop();
        QVERIFY(QTest::qWaitFor([speed] { return !speed->isStarting(); }, 20000));
        QCOMPARE(h.prompt.requests.size(), std::size_t{1});
        QCOMPARE(h.prompt.requests[0].text, reason);
        QCOMPARE(h.log().mid(from), QStringList{reason});
        QCOMPARE(quilvorn::gui::g_bBusy, 0);

        // Promise: as the Diagnose start says it; no question about formatting or consent.
        h.prompt.requests.clear();
        h.window->tabControl()->setCurrentIndex(3);
        QCoreApplication::processEvents();
        from = h.log().size();
        auto* promise = static_cast<quilvorn::gui::PromisePage*>(h.window->GetPage(3));
        promise->OnStartStop();
        QVERIFY(QTest::qWaitFor([promise] { return !promise->isStarting(); }, 20000));
        QCOMPARE(h.prompt.requests.size(), std::size_t{1});
        QCOMPARE(h.prompt.requests[0].text, QString("Unable to create device handle!"));
        QCOMPARE(h.log().mid(from), QStringList({"Unable to create device handle.", reason}));
        QVERIFY(!promise->isRunning());
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
    }
};

QTEST_MAIN(RefusedAccessTest)
#include "refused_access_test.moc"
