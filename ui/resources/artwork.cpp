// corvane-artwork OUTDIR: draws the window's icon (thirteen sizes) and its
// four 25 x 25 status images. Deterministic: the same files on every run.
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

#include "resource.h"

namespace {

constexpr int kSide = 25;
using corvane::kIconSizes;

QImage canvas() {
    QImage image(kSide, kSide, QImage::Format_RGB888);
    image.fill(Qt::white);
    return image;
}

QImage checkMark() {
    QImage image = canvas();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0, 168, 63), 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath path(QPointF(1.5, 16.5));
    path.lineTo(10.0, 23.0);
    path.lineTo(23.5, 1.5);
    p.drawPath(path);
    return image;
}

QImage cross() {
    QImage image = canvas();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 0, 0), 3.5, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(0, 0), QPointF(kSide, kSide));
    p.drawLine(QPointF(kSide, 0), QPointF(0, kSide));
    return image;
}

QImage lamp(const QBrush &fill) {
    QImage image = canvas();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(64, 64, 64), 1.0));
    p.setBrush(fill);
    p.drawEllipse(QRectF(0.5, 0.5, kSide - 1, kSide - 1));
    return image;
}

QImage redLamp() {
    QLinearGradient shade(0, 0, 0, kSide);
    shade.setColorAt(0, QColor(249, 0, 0));
    shade.setColorAt(1, QColor(228, 0, 0));
    return lamp(shade);
}

// A game controller: a body with two grips, a cross pad and four buttons.
QImage icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);
    QPainterPath body;
    body.addRoundedRect(QRectF(6, 18, 52, 26), 13, 13);
    body.addEllipse(QRectF(4, 28, 20, 26));
    body.addEllipse(QRectF(40, 28, 20, 26));
    p.setPen(QPen(QColor(30, 36, 48), 2.5));
    p.setBrush(QColor(58, 72, 96));
    p.drawPath(body.simplified());
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(230, 234, 240));
    p.drawRect(QRectF(13, 27, 4, 14));
    p.drawRect(QRectF(8, 32, 14, 4));
    const QColor buttons[] = {QColor(0, 176, 80), QColor(255, 64, 64), QColor(64, 144, 255), QColor(255, 200, 0)};
    const QPointF at[] = {QPointF(48, 39), QPointF(54, 33), QPointF(42, 33), QPointF(48, 27)};
    for (int i = 0; i < 4; ++i) {
        p.setBrush(buttons[i]);
        p.drawEllipse(at[i], 3.2, 3.2);
    }
    return image;
}

bool save(const QImage &image, const QString &path) {
    if (image.save(path)) return true;
    std::fprintf(stderr, "corvane-artwork: cannot write %s\n", qPrintable(path));
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvane-artwork OUTDIR\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]) + "/";
    bool ok = save(checkMark(), out + "check_green.bmp") && save(cross(), out + "cross_red.bmp") &&
              save(redLamp(), out + "lamp_red.bmp") && save(lamp(QColor(0, 176, 80)), out + "lamp_green.bmp");
    for (int size : kIconSizes) ok = ok && save(icon(size), out + QString("icon_%1.png").arg(size));
    return ok ? 0 : 1;
}
