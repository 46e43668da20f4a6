// The picture button, checked on its rendered images: where the picture and the caption go,
// pressed, disabled, without a picture, the key colour and the ellipsis.

#include "gui/resources/pictures.h"
#include "gui/widgets/picture_button.h"

#include <QApplication>
#include <QImage>
#include <QTest>
#include <set>

using quilvorn::gui::CPictureButton;
using quilvorn::gui::LoadPicture;

namespace {

constexpr QSize kButtonSize(110, 30);

// Grabs the button as it would paint itself now, without needing it on screen. The fixed format
// makes images from different calls comparable pixel by pixel.
QImage Render(CPictureButton& button) {
    return button.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Does image hold picture, pixel for pixel, with its top-left corner at at?
bool HoldsPicture(const QImage& image, const QImage& picture, QPoint at) {
    // QImage equality also depends on the format, so the picture is brought to the one Render
    // returns.
    const QImage expected = picture.convertToFormat(QImage::Format_RGB32);
    return image.copy(QRect(at, expected.size())) == expected;
}

// The bounding box of the pixels darker than threshold inside area (the caption's ink).
QRect Ink(const QImage& image, const QRect& area, int threshold = 110) {
    // Starts as a null rectangle, which uniting ignores, so the first dark pixel sets the box.
    // Without any dark pixel it stays empty, and callers test for that.
    QRect box;
    // QRect's bottom() and right() are the last row and column inside the area, hence <= in both
    // loops.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (qGray(image.pixel(x, y)) < threshold) {
                box |= QRect(x, y, 1, 1);
            }
        }
    }
    return box;
}

// The caption lives inside the bevel; a 3-pixel margin keeps the frame out of the ink.
QRect Inside(const QImage& image, int left = 3) {
    // For a 110x30 image and left 3 this spans x 3 to 106 and y 3 to 26. A larger left moves only
    // the left edge: 21 gives x 21 to 106.
    return QRect(left, 3, image.width() - left - 3, image.height() - 6);
}

std::set<QRgb> Colours(const QImage& image, const QRect& area) {
    std::set<QRgb> colours;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            // Alpha is forced to ff so that the entries compare directly with opaque palette
            // colours.
            colours.insert(image.pixel(x, y) | 0xff000000u);
        }
    }
    return colours;
}

} // namespace

// Each test sizes a button, renders it and checks pixels against the loaded picture, the palette
// or a second button's render. The picture's expected corner is worked out anew in the tests: 5
// pixels from the left, centred in height.
class PictureButtonTest : public QObject {
    Q_OBJECT

private slots:
    void pictureLeftCaptionCentredBesideIt() {
        CPictureButton button("Refresh");
        button.resize(kButtonSize);
        button.SetPicture(quilvorn::gui::kPictureRefresh);
        const QImage picture = LoadPicture(quilvorn::gui::kPictureRefresh);
        const QImage image = Render(button);

        // For the 16x16 Refresh picture on a 30-pixel-high button the corner is (5, 7), since (30
        // - 16) / 2 = 7.
        const QPoint at(5, (kButtonSize.height() - picture.height()) / 2);
        QVERIFY(HoldsPicture(image, picture, at));
        const int captionLeft = at.x() + picture.width();
        const QRect ink = Ink(image, Inside(image, captionLeft));
        QVERIFY(!ink.isEmpty());
        QVERIFY(ink.left() >= captionLeft);
        // The caption is centred in what the picture leaves free, not in the whole button: (21 +
        // 110) / 2 = 65. The 2-pixel tolerance allows for glyph shapes and rounding.
        const int areaCentre = (captionLeft + kButtonSize.width()) / 2;
        QVERIFY2(qAbs(ink.center().x() - areaCentre) <= 2,
                 qPrintable(QString::number(ink.center().x())));
        QVERIFY(qAbs(ink.center().y() - kButtonSize.height() / 2) <= 3);
    }

    // Qt Test runs this first and then calls the test of the same name without _data once per row.
    // The background column is the colour expected in the picture's top-left pixel.
    void everyPictureFitsItsSize_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRgb>("background");
        using namespace quilvorn::gui;
        const QRgb grey = qRgb(231, 231, 231);
        QTest::newRow("Refresh") << kPictureRefresh << QSize(16, 16) << grey;
        QTest::newRow("Start") << kPictureStart << QSize(16, 15) << grey;
        QTest::newRow("Q-Test") << kPictureQTest << QSize(16, 16) << grey;
        QTest::newRow("Pause") << kPicturePause << QSize(16, 15) << grey;
        QTest::newRow("Resume") << kPictureResume << QSize(16, 15) << grey;
        QTest::newRow("Stop") << kPictureStop << QSize(16, 16) << grey;
        QTest::newRow("Exit") << kPictureExit << QSize(16, 16) << grey;
        QTest::newRow("Help") << kPictureHelp << QSize(15, 15) << grey;
        QTest::newRow("Options") << kPictureOptions << QSize(16, 16) << grey;
        QTest::newRow("Export") << kPictureExport << QSize(16, 16) << qRgb(0, 0, 0);
    }

    void everyPictureFitsItsSize() {
        QFETCH(int, id);
        QFETCH(QSize, size);
        QFETCH(QRgb, background);
        const QImage picture = LoadPicture(id).convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(picture.size(), size);
        QCOMPARE(picture.pixel(0, 0), background | 0xff000000u);
        // Painted whole: opaque, and never the key colour.
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                QCOMPARE(qAlpha(picture.pixel(x, y)), 255);
                // The mask drops alpha, so only red, green and blue are compared with the key
                // colour.
                QVERIFY((picture.pixel(x, y) & RGB_MASK) != 0xff00ffu);
            }
        }
    }

    void withoutPictureCaptionUsesTheWholeWidth() {
        CPictureButton plain("Refresh");
        plain.resize(kButtonSize);
        const QImage image = Render(plain);
        const QRect ink = Ink(image, Inside(image));
        // With no picture the ink is centred on the full width, at 110 / 2 = 55, rather than at
        // the 65 expected beside a 16-pixel picture.
        QVERIFY(qAbs(ink.center().x() - kButtonSize.width() / 2) <= 2);

        // A picture id that does not load draws the same as none.
        CPictureButton missing("Refresh");
        missing.resize(kButtonSize);
        missing.SetPicture(9999);
        QCOMPARE(Render(missing), image);
    }

    void pressedMovesPictureAndCaptionByOnePixel() {
        CPictureButton button("Start");
        button.resize(kButtonSize);
        button.SetPicture(quilvorn::gui::kPictureStart);
        const QImage picture = LoadPicture(quilvorn::gui::kPictureStart);
        const QPoint at(5, (kButtonSize.height() - picture.height()) / 2);
        const QImage up = Render(button);

        // setDown puts the button in its pressed look without a mouse press, and it stays so for
        // the render.
        button.setDown(true);
        const QImage down = Render(button);
        QVERIFY(HoldsPicture(down, picture, at + QPoint(1, 1)));
        // The Start picture covers x 5 to 20 when up and 6 to 21 when pressed. Measuring from 22
        // keeps it out of the ink in both images, so the boxes compare captions only.
        const QRect upInk = Ink(up, Inside(up, 22));
        const QRect downInk = Ink(down, Inside(down, 22));
        // Comparing whole boxes demands the same ink size as well as the shift of one pixel right
        // and down.
        QCOMPARE(downInk, upInk.translated(1, 1));
        // The face itself is drawn sunken: it differs away from picture and caption.
        const QPoint face(kButtonSize.width() - 6, kButtonSize.height() / 2);
        QVERIFY(up.pixel(face) != down.pixel(face));
    }

    void disabledPictureAndCaptionAreEmbossed() {
        CPictureButton button("Refresh");
        button.resize(kButtonSize);
        button.SetPicture(quilvorn::gui::kPictureRefresh);
        const QImage picture = LoadPicture(quilvorn::gui::kPictureRefresh);
        const QPoint at(5, (kButtonSize.height() - picture.height()) / 2);
        button.setEnabled(false);
        const QImage image = Render(button);

        // The expected colours come from the button's own disabled palette, so the test holds
        // under whatever palette the application uses.
        const QPalette palette = button.palette();
        const QRgb face = palette.color(QPalette::Disabled, QPalette::Button).rgb();
        const QRgb highlight = palette.color(QPalette::Disabled, QPalette::Light).rgb();
        const QRgb shadow = palette.color(QPalette::Disabled, QPalette::Dark).rgb();
        // A precondition of the checks below: if shadow equalled face or highlight, finding it
        // would not prove that anything was embossed.
        QVERIFY(shadow != highlight && shadow != face);

        // Only face, highlight and shadow inside the picture's place: none of its colours.
        const QRect place(at, picture.size());
        // Each colour in the picture's place is collected once; shadow and highlight must both
        // occur, and nothing but them and the face may.
        const std::set<QRgb> colours = Colours(image, place);
        QVERIFY(colours.count(shadow) == 1);
        QVERIFY(colours.count(highlight) == 1);
        for (QRgb colour : colours) {
            QVERIFY2(colour == face || colour == highlight || colour == shadow,
                     qPrintable(QString::number(colour, 16)));
        }
        // A dark pixel of the picture is shadow in place and highlight one pixel down-right
        // where that pixel of the picture is light.
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                const QRgb p = picture.pixel(x, y);
                // Dark means a channel average under half of 255, kept in integers. A channel sum
                // of 382 gives 764 < 765 and is dark; 383 gives 766 and is light, as is the grey
                // 231 background with 1386.
                const bool dark = 2 * (qRed(p) + qGreen(p) + qBlue(p)) < 3 * 255;
                if (dark) {
                    // Shadow must win where the highlight of a dark neighbour up-left falls on the
                    // same pixel, so the highlight has to be painted first.
                    QCOMPARE(image.pixel(at + QPoint(x, y)) | 0xff000000u, shadow | 0xff000000u);
                }
            }
        }

        // The caption: grey text over a highlight copy, no enabled ink.
        const QRect caption = Inside(image, at.x() + picture.width());
        // Ink counts pixels with a grey value under 110, so an empty box means that nothing as
        // dark as an enabled caption was drawn.
        QVERIFY(Ink(image, caption).isEmpty());
        const std::set<QRgb> captionColours = Colours(image, caption);
        const QRgb grey = palette.color(QPalette::Disabled, QPalette::ButtonText).rgb();
        QVERIFY(captionColours.count(grey | 0xff000000u) == 1);
    }

    void keyColourIsNotPainted() {
        // The grey background of a picture used as key colour: the face shows through.
        CPictureButton keyed("Refresh");
        keyed.resize(kButtonSize);
        keyed.SetPicture(quilvorn::gui::kPictureRefresh, QColor(231, 231, 231));
        // A button without a picture supplies the bare face, so the expected background is read
        // from a render instead of being assumed.
        CPictureButton plain("Refresh");
        plain.resize(kButtonSize);
        const QImage withKey = Render(keyed);
        const QImage face = Render(plain);
        const QImage picture = LoadPicture(quilvorn::gui::kPictureRefresh);
        const QPoint at(5, (kButtonSize.height() - picture.height()) / 2);

        int background = 0;
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                const QPoint p = at + QPoint(x, y);
                // 0xe7 is 231, the key colour given above. Such a pixel must match the bare face;
                // any other must show the picture's own colour.
                if ((picture.pixel(x, y) & RGB_MASK) == 0xe7e7e7u) {
                    ++background;
                    QCOMPARE(withKey.pixel(p), face.pixel(p));
                } else {
                    QCOMPARE(withKey.pixel(p), picture.pixel(x, y) | 0xff000000u);
                }
            }
        }
        // Guards against an empty proof: had no pixel matched the key, the loop would have passed
        // without testing any transparency.
        QVERIFY(background > 0);
    }

    void longCaptionEndsInEllipsisBesideThePicture() {
        CPictureButton button("Options for the whole test run");
        button.resize(70, 30);
        button.SetPicture(quilvorn::gui::kPictureOptions);
        const QImage picture = LoadPicture(quilvorn::gui::kPictureOptions);
        const QPoint at(5, (30 - picture.height()) / 2);
        const QImage image = Render(button);
        QVERIFY(HoldsPicture(image, picture, at));
        // The caption stays inside its area, right of the untouched picture.
        const int captionLeft = at.x() + picture.width();
        const QRect ink = Ink(image, Inside(image, captionLeft));
        QVERIFY(!ink.isEmpty());
        QVERIFY(ink.right() < image.width() - 3);

        // The elided caption draws exactly what the shortened text with "…" draws.
        CPictureButton shortened(button.fontMetrics().elidedText(button.text(), Qt::ElideRight,
                                                                 70 - at.x() - picture.width()));
        shortened.resize(70, 30);
        shortened.SetPicture(quilvorn::gui::kPictureOptions);
        // Makes sure the text really was cut; otherwise both buttons would carry the same caption
        // and the comparison would say nothing about eliding.
        QVERIFY(shortened.text().endsWith(QChar(0x2026)));
        QCOMPARE(Render(shortened), image);
    }

    void focusDrawsNoMark() {
        QWidget window;
        // Both buttons are children of the window, which deletes them when it goes out of scope at
        // the end of the test.
        auto* button = new CPictureButton("Exit", &window);
        button->resize(kButtonSize);
        button->SetPicture(quilvorn::gui::kPictureExit);
        auto* other = new CPictureButton("Help", &window);
        // Placed below the first button, which is 30 pixels high, so the two do not overlap.
        other->move(0, 40);
        window.show();
        // A widget holds keyboard focus only while its window is active, so the test waits for
        // that before moving focus.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // Focus goes to the other button first, since showing the window may already have given it
        // to the one under test. The reference image is then surely unfocused.
        other->setFocus();
        const QImage unfocused = Render(*button);
        button->setFocus();
        // Without this check, a focus change that failed would leave two unfocused images, and
        // they would match for the wrong reason.
        QVERIFY(button->hasFocus());
        QCOMPARE(Render(*button), unfocused);
    }
};

// Supplies main() with a QApplication, which widgets need before they are built. The .moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(PictureButtonTest)
#include "picture_button_test.moc"
