#pragma once

#include <QImage>
#include <QString>

namespace quilvorn::charts {

// Writes image as an uncompressed BMP into the open file fd (left open). False when the image
// is empty or the file cannot be written; nothing is shown.
bool writeBmp(const QImage& image, int fd);

// The same as a file at path, saved as every host file is (storage/host_file.h): a link there
// is replaced, never followed.
bool writeBmpFile(const QImage& image, const QString& path);

} // namespace quilvorn::charts
