// corvane-artwork OUTDIR: draws the window's icon (thirteen sizes, and
// scalable as SVG) and its four 25 x 25 status images at each screen scale.
// Deterministic: the same files on every run.
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSvgGenerator>
#include <utility>
#include <cstdio>

#include "ui/resources/resource.h"

namespace {

constexpr int kSide = corvane::kStatusImageSide;
using corvane::kIconSizes;

// The shapes are drawn in 25 x 25 logical pixels onto a transparent canvas of
// `scale` device pixels per logical one, so that every scale shows the same
// drawing, sharp, on the dialog's own background.
struct Canvas {
    explicit Canvas(int scale) : image(kSide * scale, kSide * scale, QImage::Format_ARGB32_Premultiplied) {
        image.fill(Qt::transparent);
        painter.begin(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(scale, scale);
    }
    QImage done() {
        painter.end();
        return image;
    }
    QImage image;
    QPainter painter;
};

QImage checkMark(int scale) {
    Canvas c(scale);
    c.painter.setPen(QPen(QColor(0, 168, 63), 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath path(QPointF(1.5, 16.5));
    path.lineTo(10.0, 23.0);
    path.lineTo(23.5, 1.5);
    c.painter.drawPath(path);
    return c.done();
}

QImage cross(int scale) {
    Canvas c(scale);
    c.painter.setPen(QPen(QColor(255, 0, 0), 3.5, Qt::SolidLine, Qt::FlatCap));
    c.painter.drawLine(QPointF(0, 0), QPointF(kSide, kSide));
    c.painter.drawLine(QPointF(kSide, 0), QPointF(0, kSide));
    return c.done();
}

QImage lamp(int scale, const QBrush &fill) {
    Canvas c(scale);
    c.painter.setPen(QPen(QColor(64, 64, 64), 1.0));
    c.painter.setBrush(fill);
    c.painter.drawEllipse(QRectF(0.5, 0.5, kSide - 1, kSide - 1));
    return c.done();
}

QImage redLamp(int scale) {
    QLinearGradient shade(0, 0, 0, kSide);
    shade.setColorAt(0, QColor(249, 0, 0));
    shade.setColorAt(1, QColor(228, 0, 0));
    return lamp(scale, shade);
}

QImage greenLamp(int scale) { return lamp(scale, QColor(0, 176, 80)); }

// A game controller in 64 x 64 units: a body with two grips, a cross pad and
// four buttons. One drawing for every size and for the scalable icon.
void drawIcon(QPainter &p) {
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath body;
    // Winding, so that where the grips overlap the body it stays filled: one
    // outline round the whole, no holes.
    body.setFillRule(Qt::WindingFill);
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
}

QImage icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.scale(size / 64.0, size / 64.0);
    drawIcon(p);
    return image;
}

bool saveScalableIcon(const QString &path) {
    QSvgGenerator svg;
    svg.setFileName(path);
    svg.setSize(QSize(64, 64));
    svg.setViewBox(QRect(0, 0, 64, 64));
    svg.setTitle(QStringLiteral("corvane"));
    svg.setDescription(QStringLiteral("A game controller"));
    QPainter p;
    if (!p.begin(&svg)) {
        std::fprintf(stderr, "corvane-artwork: cannot write %s\n", qPrintable(path));
        return false;
    }
    drawIcon(p);
    return p.end();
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
    const std::pair<const char *, QImage (*)(int)> images[] = {
        {"check_green", checkMark}, {"cross_red", cross}, {"lamp_red", redLamp}, {"lamp_green", greenLamp}};
    bool ok = true;
    for (const auto &[name, draw] : images)
        for (int scale : corvane::kImageScales)
            ok = ok && save(draw(scale), out + name + (scale == 1 ? QString() : QString("@%1x").arg(scale)) + ".png");
    for (int size : kIconSizes) ok = ok && save(icon(size), out + QString("icon_%1.png").arg(size));
    ok = ok && saveScalableIcon(out + "icon.svg");
    return ok ? 0 : 1;
}
