#pragma once
// The window's images as drawn at build time: the icon in its sizes, and the
// four status images at each scale in kImageScales.
#include <QIcon>
#include <QPixmap>

class QWidget;

namespace corvane {

QIcon LoadAppIcon();
// ":/NAME.png" and its "@2x", "@3x" drawings; null when none could be loaded.
QIcon LoadStatusImage(const char *name);
// The image at `side` logical pixels, drawn for the screen `widget` is on.
QPixmap PixmapFor(const QIcon &image, int side, const QWidget *widget);

}  // namespace corvane
