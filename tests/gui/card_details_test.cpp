// Card Details and the Diagnose page's drive information over fixture trees holding the
// registers of known cards and of a typical fake.

#include "gui/dialogs/card_details_dialog.h"
#include "gui/main_window.h"
#include "gui/pages/diagnose_page.h"
#include "gui/widgets/drive_combo_box.h"
#include "gui_test_support.h"
#include "support/known_cards.h"
#include "support/sysfs_tree.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

using quilvorn::gui::CardDetailsDialog;
using quilvorn::gui::MainWindow;
using quilvorn::testing::FakeBlockDevice;
using quilvorn::testing::ScriptedPrompt;
using quilvorn::testing::SysfsTree;
namespace cards = quilvorn::testing::known_cards;

namespace {

// At 512 bytes a sector this is 31914983424 bytes. Both data rows of cardInAnSdHost run with this
// size, so the fake labelled 128 GB sits in a host that reports a 32 GB card.
constexpr std::uint64_t kSanDisk32Sectors = 62333952; // what the card's CSD claims

// A card in an SD host (its registers readable) and one behind a USB reader.
struct Desk {
    // The order of the two devices matters: the tests choose drives by combo box index, so mmcblk0
    // must stay entry 0 and sdb entry 1.
    explicit Desk(const cards::KnownCard& card, std::uint64_t sectors = kSanDisk32Sectors)
        : tree({{"mmcblk0", "mmc", true, sectors, "", "SL32G", {}, {}},
                {"sdb", "usb", true, 62333952, "Generic", "SD/MMC Reader", {}, {}}}) {
        // Only mmcblk0 gets register files. sdb has none, which is the state
        // readerThatHidesTheRegisters depends on.
        cards::WriteRegisters(tree, "mmcblk0", card);
        tree.setUsbAttribute("sdb", "idVendor", "0bda");
        tree.setUsbAttribute("sdb", "idProduct", "0158");
    }
    // Builds the path under the fixture's own dev root, because the dialog reports the device
    // inside the tree and not the host's /dev.
    QString node(const char* name) const {
        return QString::fromStdString((tree.roots().dev / name).string());
    }
    // The window is built on this tree's roots, so each test declares its Desk before the
    // MainWindow; locals are destroyed in reverse order and the tree outlives the window.
    SysfsTree tree;
};

// Selects the drive first, since the button acts on the current entry, then looks the dialog up
// among the window's children. The window therefore owns the result and callers must not delete
// it. Returns null if no dialog exists or if it is hidden.
CardDetailsDialog* OpenDetails(MainWindow& window, int entry) {
    window.driveComboBox()->setCurrentIndex(entry);
    window.detailsButton()->click();
    auto* details = window.findChild<CardDetailsDialog*>();
    if (details != nullptr && !details->isVisible()) {
        return nullptr;
    }
    return details;
}

} // namespace

class CardDetailsTest : public QObject {
    Q_OBJECT

private slots:
    // The registers decoded, hints apart from the facts.
    void cardInAnSdHost_data() {
        QTest::addColumn<int>("card");
        QTest::addColumn<QString>("maker");
        QTest::addColumn<QString>("product");
        QTest::addColumn<QString>("classes");
        QTest::addColumn<QStringList>("hintStarts");
        QTest::newRow("SanDisk Ultra") << 0 << "0x03 (SanDisk)"
                                       << "SL32G"
                                       << "C10" << QStringList();
        // The hints are matched by position and by their opening words only, so their order here
        // is part of the expectation while the rest of each text may change.
        QTest::newRow("fake 128 GB")
            << 1 << "0x00"
            << "SD128"
            << "C10"
            << QStringList{"Manufacturer id 0x00", "Serial number 0", "The card's CSD register"};
    }
    void cardInAnSdHost() {
        QFETCH(int, card);
        QFETCH(QString, maker);
        QFETCH(QString, product);
        QFETCH(QString, classes);
        QFETCH(QStringList, hintStarts);
        Desk desk(card == 0 ? cards::kSanDiskUltra32 : cards::kFake128);
        ScriptedPrompt prompt;
        MainWindow window(desk.tree.roots(), &prompt);
        auto* details = OpenDetails(window, 0);
        QVERIFY(details != nullptr);
        QCOMPARE(details->valueOf("Device"), desk.node("mmcblk0"));
        QCOMPARE(details->valueOf("Transport"), QString("mmc"));
        QCOMPARE(details->valueOf("Manufacturer id"), maker);
        QCOMPARE(details->valueOf("Product name"), product);
        QCOMPARE(details->valueOf("Speed class"), classes);
        // Empty when the registers could be read; behind the USB reader the same entry carries the
        // reason they could not.
        QCOMPARE(details->valueOf("Card registers"), QString());
        QCOMPARE(details->valueOf("Hint"), QString()); // never among the facts
        const QStringList hints = details->hints();
        // A failed QCOMPARE leaves the test function, so the loop below never indexes hintStarts
        // past its end.
        QCOMPARE(hints.size(), hintStarts.size());
        for (int i = 0; i < hints.size(); ++i) {
            QVERIFY2(hints[i].startsWith(hintStarts[i]), qPrintable(hints[i]));
        }
        details->close();

        // The Diagnose page's drive information says which card it is.
        const auto* diagnose = window.findChild<quilvorn::gui::CCardDiagDialog*>();
        // The drive information arrives after the window is up, so the tooltip is read only once
        // this wait succeeds.
        QVERIFY(quilvorn::testing::WaitForDriveInfo(*diagnose));
        const QString who = diagnose->driveText()->toolTip();
        QVERIFY2(who.contains("; card ") && who.contains(product), qPrintable(who));
    }

    // Uses entry 1, the USB reader. Without registers the dialog must give the reason and still
    // show the USB ids, but neither a manufacturer nor hints drawn from the card in the other
    // slot.
    void readerThatHidesTheRegisters() {
        Desk desk(cards::kSanDiskUltra32);
        ScriptedPrompt prompt;
        MainWindow window(desk.tree.roots(), &prompt);
        auto* details = OpenDetails(window, 1);
        QVERIFY(details != nullptr);
        QCOMPARE(details->valueOf("Device"), desk.node("sdb"));
        QCOMPARE(details->valueOf("Card registers"),
                 QString("the reader does not pass the card's registers through"));
        QVERIFY(details->valueOf("USB device").startsWith("0bda:0158"));
        QCOMPARE(details->valueOf("Manufacturer id"), QString());
        QVERIFY(details->hints().isEmpty());
        details->close();
        const auto* diagnose = window.findChild<quilvorn::gui::CCardDiagDialog*>();
        QVERIFY(quilvorn::testing::WaitForDriveInfo(*diagnose));
        const QString who = diagnose->driveText()->toolTip();
        QVERIFY2(who.contains("Generic SD/MMC Reader") &&
                     who.contains("the reader does not pass the card's registers through"),
                 qPrintable(who));
    }

    // An empty device list leaves nothing to select, so the button must be disabled from the
    // start.
    void noDriveNoDetails() {
        SysfsTree tree({});
        ScriptedPrompt prompt;
        MainWindow window(tree.roots(), &prompt);
        QVERIFY(!window.detailsButton()->isEnabled());
    }
};

QTEST_MAIN(CardDetailsTest)
#include "card_details_test.moc"
