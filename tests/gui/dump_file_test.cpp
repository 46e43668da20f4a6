// The file "Copy To File..." writes: saved whole beside its place and put there, never through
// a link; a dump that does not finish leaves what was there before.

#include "gui/pages/inspect/dump_file.h"

#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::span<const std::byte> Bytes(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

} // namespace

class DumpFileTest : public QObject {
    Q_OBJECT

private slots:
    // A link the user's folder holds at the chosen name is replaced by the dump; the file it
    // points to (a file only root may write, for a run as root) stays as it was.
    void linkAtTheNameIsReplacedNotFollowed() {
        QTemporaryDir dir;
        const fs::path victim = dir.filePath("victim").toStdString();
        const fs::path target = dir.filePath("dump.bin").toStdString();
        std::ofstream(victim) << "precious";
        fs::create_symlink(victim, target);

        quilvorn::gui::DumpFile dump(target.string());
        QCOMPARE(dump.create(), 0);
        QCOMPARE(dump.write(Bytes("dumped")), 0);
        QCOMPARE(dump.finish(), 0);

        QCOMPARE(ReadAll(victim), std::string("precious"));
        QVERIFY(fs::is_regular_file(fs::symlink_status(target)));
        QCOMPARE(ReadAll(target), std::string("dumped"));
    }

    // A dump that ends before finish() leaves the old file whole and nothing beside it.
    void unfinishedDumpLeavesTheOldFile() {
        QTemporaryDir dir;
        const fs::path target = dir.filePath("dump.bin").toStdString();
        std::ofstream(target) << "old";
        {
            quilvorn::gui::DumpFile dump(target.string());
            QCOMPARE(dump.create(), 0);
            QCOMPARE(dump.write(Bytes("half")), 0);
        }
        QCOMPARE(ReadAll(target), std::string("old"));
        QCOMPARE(std::distance(fs::directory_iterator(dir.path().toStdString()),
                               fs::directory_iterator{}),
                 std::ptrdiff_t(1));
    }
};

QTEST_APPLESS_MAIN(DumpFileTest)
#include "dump_file_test.moc"
