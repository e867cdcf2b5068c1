// SPDX-License-Identifier: GPL-3.0-or-later
// The pictures of the console, drawn from the panel geometry: the digit sheet, the lamp sheet,
// the front panel (whose printed readout cells and lamp bars are cut from the two sheets, so
// they match them pixel for pixel), the logo and the icon (also as an SVG document).
#pragma once

#include <QByteArray>
#include <QImage>

namespace artwork {

[[nodiscard]] QImage DigitSheet();  // 312 x 144
[[nodiscard]] QImage LampSheet();   // 96 x 30
[[nodiscard]] QImage Panel(const QImage& digitSheet, const QImage& lampSheet);  // 264 x 162
[[nodiscard]] QImage Logo();        // 95 x 30
// size x size, transparent around the shape. Up to 32 pixels every pixel is the yellow or clear;
// larger sizes smooth the slanted edges and put a dark rim around the bolt.
[[nodiscard]] QImage Icon(int size);
// The icon's outline with its rim as an SVG document, for any size.
[[nodiscard]] QByteArray IconSvg();

}  // namespace artwork
