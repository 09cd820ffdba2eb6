/*
 * Turns bytes into a square grid of dark and light modules with libqrencode, then paints that grid
 * as a grayscale picture. image() builds on encode(), so empty or oversized input ends in an
 * absent result from both.
 */
#include "QRCode.h"

#include <qrencode.h>

#include <memory>

namespace kelvane::QRCode {

std::optional<Matrix> encode(const QByteArray &data)
{
    if (data.isEmpty())
        return std::nullopt;
    // The library allocates the code, so it must be freed with QRcode_free and not with delete.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(data.size()), reinterpret_cast<const unsigned char *>(data.constData()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0)
        return std::nullopt;
    Matrix matrix;
    matrix.width = code->width;
    matrix.modules.resize(qsizetype(code->width) * code->width);
    // The lowest bit of each byte is the module's colour; the others say what part it is.
    for (qsizetype i = 0; i < matrix.modules.size(); ++i)
        matrix.modules[i] = char(code->data[i] & 1);
    return matrix;
}

std::optional<QImage> image(const QString &text)
{
    const std::optional<Matrix> matrix = encode(text.toUtf8());
    if (!matrix)
        return std::nullopt;
    const int side = matrix->width * kPixelsPerModule;
    QImage picture(side, side, QImage::Format_Grayscale8);
    if (picture.isNull())
        return std::nullopt;
    for (int y = 0; y < side; ++y) {
        // Rows are fetched one by one because QImage pads them to four bytes: 21 modules make 210
        // pixels, but 212 bytes a row.
        uchar *line = picture.scanLine(y);
        const int row = y / kPixelsPerModule;
        for (int x = 0; x < side; ++x)
            line[x] = matrix->dark(x / kPixelsPerModule, row) ? 0 : 255;
    }
    return picture;
}

} // namespace kelvane::QRCode
