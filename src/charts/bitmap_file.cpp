#include "charts/bitmap_file.h"

namespace quilvorn::charts {

bool writeBmpFile(const QImage& image, const QString& path) {
    if (image.isNull() || path.isEmpty()) {
        return false;
    }
    // An opaque 32-bit image is written as a 24-bit BMP: what every viewer and browser reads.
    const QImage opaque = image.format() == QImage::Format_RGB32
                              ? image
                              : image.convertToFormat(QImage::Format_RGB32);
    return opaque.save(path, "BMP");
}

} // namespace quilvorn::charts
