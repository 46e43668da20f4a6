/*
 * Encodes an image as a BMP in memory first and then passes the finished bytes to the host-file
 * helpers, so a failed encoding is reported before any byte reaches the descriptor.
 */
#include "charts/bitmap_file.h"

#include "storage/host_file.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>

namespace quilvorn::charts {

bool writeBmp(const QImage& image, int fd) {
    if (image.isNull()) {
        return false;
    }
    // An opaque 32-bit image is written as a 24-bit BMP: what every viewer and browser reads.
    const QImage opaque = image.format() == QImage::Format_RGB32
                              ? image
                              : image.convertToFormat(QImage::Format_RGB32);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !opaque.save(&buffer, "BMP")) {
        return false;
    }
    return storage::WriteAll(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()))
        .has_value();
}

bool writeBmpFile(const QImage& image, const QString& path) {
    if (image.isNull() || path.isEmpty()) {
        return false;
    }
    // encodeName gives the name in the file system's own encoding, which a plain UTF-8 conversion
    // of the QString need not match.
    return storage::SaveHostFile(QFile::encodeName(path).toStdString(),
                                 [&](int fd) { return writeBmp(image, fd); })
        .has_value();
}

} // namespace quilvorn::charts
