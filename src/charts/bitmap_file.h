#pragma once

#include <QImage>
#include <QString>

namespace quilvorn::charts {

// Writes image as an uncompressed BMP file (created or truncated). False when the image is
// empty or the file cannot be written; nothing is shown.
bool writeBmpFile(const QImage& image, const QString& path);

} // namespace quilvorn::charts
