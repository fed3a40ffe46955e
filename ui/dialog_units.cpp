/*
 * Converts template units to pixels through two base units, measured from a font once at
 * construction; a later font change needs a new object.
 */
#include "ui/dialog_units.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QStringList>
#include <cmath>

namespace corvane {

DialogUnits::DialogUnits(const QFont &font) {
    QFontMetrics metrics(font);
    // Average width over the 52 Latin letters, rounded as the platform does.
    const int letters = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // Integer division throughout: letters of 364 give 14, then 15 / 2 = 7.
    baseX_ = (letters / 26 + 1) / 2;
    baseY_ = metrics.height();
}

int DialogUnits::x(int units) const { return static_cast<int>(std::lround(units * baseX_ / 4.0)); }
int DialogUnits::y(int units) const { return static_cast<int>(std::lround(units * baseY_ / 8.0)); }

QRect DialogUnits::rect(int left, int top, int width, int height) const {
    // Position and extent are rounded separately: with baseX_ 7, left 2 and width 2 become 4 each,
    // ending at 8, though x(4) is 7.
    return QRect(x(left), y(top), x(width), y(height));
}

QSize DialogUnits::size(int width, int height) const { return QSize(x(width), y(height)); }

QFont DialogUnits::dialogFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setFamilies(QStringList{QStringLiteral("Sans Serif"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setPointSize(9);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

}  // namespace corvane
