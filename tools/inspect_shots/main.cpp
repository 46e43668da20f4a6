// Photographs the Inspect page for the documentation. The drive list is a fixture tree with one
// USB card reader whose card is IMAGE, or, without one, a 64 MiB image with a fresh FAT32 file
// system (mkfs.fat), so the first rows hold a boot sector with readable text. Every box is
// answered with its first button; nothing is written to the card.
//
//   quilvorn-inspect-shots OUTPUT-DIR [IMAGE]
//
// Under a virtual X server, as the other pictures of the README were taken:
//
//   xvfb-run -a -s "-screen 0 1600x1200x24" build/dev/tools/inspect_shots/quilvorn-inspect-shots
//   docs

#include "gui/main_window.h"
#include "gui/prompt/prompt.h"
#include "inspect_screenshots.h"
#include "support/sysfs_tree.h"

#include <QApplication>
#include <QIcon>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <filesystem>

namespace {

class FirstButton : public quilvorn::gui::Prompt {
public:
    quilvorn::gui::PromptAnswer ask(const quilvorn::gui::PromptRequest& request) override {
        return request.buttons == quilvorn::gui::PromptButtons::YesNo ||
                       request.buttons == quilvorn::gui::PromptButtons::YesNoCancel
                   ? quilvorn::gui::PromptAnswer::Yes
                   : quilvorn::gui::PromptAnswer::Ok;
    }
};

bool MakeCard(const QString& image) {
    if (!QFile(image).open(QIODevice::WriteOnly) || !QFile(image).resize(64 << 20)) {
        return false;
    }
    return QProcess::execute(QStringLiteral("mkfs.fat"),
                             {QStringLiteral("-F"), QStringLiteral("32"), QStringLiteral("-n"),
                              QStringLiteral("QUILVORN"), image}) == 0;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quilvorn"));
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor")) {
        QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    }
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() < 2 || arguments.size() > 3) {
        std::fprintf(stderr, "usage: quilvorn-inspect-shots OUTPUT-DIR [IMAGE]\n");
        return 2;
    }
    QTemporaryDir work;
    QString image =
        arguments.size() == 3 ? arguments[2] : work.filePath(QStringLiteral("card.img"));
    if (arguments.size() == 2 && !MakeCard(image)) {
        std::fprintf(stderr, "cannot make a FAT32 card image (mkfs.fat)\n");
        return 1;
    }
    const auto sizeBytes = std::filesystem::file_size(image.toStdString());
    quilvorn::testing::FakeBlockDevice reader{"sdb",     "usb",           true, sizeBytes / 512,
                                              "Generic", "SD/MMC Reader", {},   {}};
    reader.devNodeTarget = image.toStdString();
    quilvorn::testing::SysfsTree tree({reader});

    FirstButton prompt;
    quilvorn::gui::MainWindow window(tree.roots(), &prompt);
    window.show();
    int status = 1;
    QTimer::singleShot(500, &window, [&] {
        status = quilvorn::tools::TakeInspectScreenshots(window, arguments[1]);
        window.done(0);
    });
    window.exec();
    return status;
}
