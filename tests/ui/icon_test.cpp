// The application icon as it is installed: at every drawn size, and the
// scalable one, a whole shape (one piece, nothing of the background showing
// through inside it), and the scalable one the same drawing as the others.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <vector>

#include "ui/resources/resource.h"

namespace {

const QString kArtwork = QStringLiteral(CORVANE_ARTWORK_DIR "/");

bool solid(const QImage &image, int x, int y) { return qAlpha(image.pixel(x, y)) >= 128; }

// Counts the pixels reached from the seeds through pixels with
// solid() == wanted, stepping to the four neighbours.
int reach(const QImage &image, bool wanted, std::vector<QPoint> seeds) {
    std::vector<bool> seen(static_cast<std::size_t>(image.width() * image.height()));
    int count = 0;
    while (!seeds.empty()) {
        const QPoint p = seeds.back();
        seeds.pop_back();
        if (!image.rect().contains(p) || solid(image, p.x(), p.y()) != wanted) continue;
        auto at = seen.begin() + p.y() * image.width() + p.x();
        if (*at) continue;
        *at = true;
        ++count;
        for (QPoint step : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) seeds.push_back(p + step);
    }
    return count;
}

// What is wrong with the icon's shape, or "" when it is whole.
std::string shapeFault(const QImage &image) {
    int solidCount = 0;
    QPoint first(-1, -1);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (solid(image, x, y) && solidCount++ == 0) first = QPoint(x, y);
    const int clear = image.width() * image.height() - solidCount;
    if (solidCount < clear / 2) return "hardly anything drawn";
    std::vector<QPoint> border;
    for (int i = 0; i < image.width(); ++i)
        border.insert(border.end(),
                      {QPoint(i, 0), QPoint(i, image.height() - 1), QPoint(0, i), QPoint(image.width() - 1, i)});
    if (int holes = clear - reach(image, false, border))
        return std::to_string(holes) + " transparent pixels enclosed by the shape";
    if (int apart = solidCount - reach(image, true, {first}))
        return std::to_string(apart) + " pixels apart from the rest";
    return "";
}

QImage load(int size) {
    QImage image(kArtwork + QString("icon_%1.png").arg(size));
    return image.convertToFormat(QImage::Format_ARGB32);
}

TEST(Icon, EveryDrawnSizeIsOneShapeWithoutHoles) {
    for (int size : corvane::kIconSizes) {
        const QImage image = load(size);
        ASSERT_EQ(image.size(), QSize(size, size)) << "icon_" << size << ".png";
        EXPECT_EQ(shapeFault(image), "") << "at " << size << " x " << size;
    }
}

TEST(Icon, TheScalableOneIsTheSameDrawing) {
    QSvgRenderer svg(kArtwork + "icon.svg");
    ASSERT_TRUE(svg.isValid());
    EXPECT_EQ(svg.viewBox(), QRect(0, 0, 64, 64));
    for (int size : {16, 64, 256}) {
        QImage rendered(size, size, QImage::Format_ARGB32);
        rendered.fill(Qt::transparent);
        QPainter painter(&rendered);
        svg.render(&painter);
        painter.end();
        EXPECT_EQ(shapeFault(rendered), "") << "rendered at " << size;
        // Edges may be smoothed differently; the shape and colours may not.
        const QImage drawn = load(size);
        int differing = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const QRgb a = drawn.pixel(x, y), b = rendered.pixel(x, y);
                const int diff = std::max({std::abs(qAlpha(a) - qAlpha(b)), std::abs(qRed(a) - qRed(b)),
                                           std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
                differing += diff > 64;
            }
        EXPECT_LT(differing, size * size / 50) << "pixels unlike the drawn icon at " << size;
    }
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (as the build does) needs no application.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
