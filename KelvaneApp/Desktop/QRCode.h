#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtGui/QImage>

#include <optional>

namespace kelvane {

// QR codes through libqrencode: the bytes as one 8-bit segment at error correction level M,
// the smallest version that holds them.
namespace QRCode {

inline constexpr int kPixelsPerModule = 10;

// The modules, row by row: true for a dark one. Absent when the data does not fit a code.
struct Matrix
{
    int width = 0;
    QByteArray modules; // width × width, 1 for dark
    [[nodiscard]] bool dark(int x, int y) const { return modules.at(y * width + x) != 0; }
};
[[nodiscard]] std::optional<Matrix> encode(const QByteArray &data);

// The code of the text's UTF-8 bytes, each module a square of kPixelsPerModule pixels, black on
// white, with no quiet zone (whoever shows it draws the margin). Absent when it cannot be made.
[[nodiscard]] std::optional<QImage> image(const QString &text);

} // namespace QRCode

} // namespace kelvane
