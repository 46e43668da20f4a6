#pragma once

// Reading chart pictures back in the tests: pixels, colours, counts within an area.

#include <QColor>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace quilvorn::testing {

inline const QColor kWhite(255, 255, 255);
inline const QColor kBlack(0, 0, 0);
inline const QColor kBlue(0, 0, 255);
inline const QColor kRed(255, 0, 0);

inline QColor colourAt(const QImage& image, QPoint at) {
    return image.pixelColor(at);
}

inline int countColour(const QImage& image, const QRect& area, const QColor& colour) {
    int count = 0;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            count += image.pixelColor(x, y) == colour ? 1 : 0;
        }
    }
    return count;
}

// Pixels of `colour` in the image outside `area`.
inline int countColourOutside(const QImage& image, const QRect& area, const QColor& colour) {
    return countColour(image, image.rect(), colour) - countColour(image, area, colour);
}

// Paints with `paint(QPainter&, QRect)` onto a white image of the given size.
template <class Chart> QImage paintOnScreen(Chart& chart, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    chart.paint(painter, QRect(QPoint(0, 0), size));
    return image;
}

// A scratch folder for picture files, removed after each test.
class ChartFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    static QImage loadBmp(const QString& file) { return QImage(file, "BMP"); }

    QTemporaryDir m_dir;
};

} // namespace quilvorn::testing
