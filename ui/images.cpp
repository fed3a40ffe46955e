/*
 * Loads images from the Qt resources into multi-size icons, from which PixmapFor draws one for a
 * widget's screen.
 */
#include "ui/images.h"

#include <QWidget>

#include "ui/resources/resource.h"

namespace corvane {

QIcon LoadAppIcon() {
    QIcon icon;
    for (int size : kIconSizes) icon.addFile(QString(":/icon_%1.png").arg(size), QSize(size, size));
    return icon;
}

QIcon LoadStatusImage(const char *name) {
    QIcon image;
    for (int scale : kImageScales) {
        const QString file = scale == 1 ? QString(":/%1.png").arg(name) : QString(":/%1@%2x.png").arg(name).arg(scale);
        const QPixmap drawing(file);
        // An unloadable scale is skipped, so the icon stays null if all fail.
        if (!drawing.isNull()) image.addPixmap(drawing);
    }
    return image;
}

QPixmap PixmapFor(const QIcon &image, int side, const QWidget *widget) {
    // At ratio 2, side 25 asks for 50 device pixels.
    return image.pixmap(QSize(side, side), widget->devicePixelRatioF());
}

}  // namespace corvane
