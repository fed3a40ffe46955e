#pragma once
// Dialog templates are laid out in dialog units: a quarter of the dialog
// font's average character width across, an eighth of its height down.
#include <QFont>
#include <QRect>

namespace corvane {

class DialogUnits {
public:
    explicit DialogUnits(const QFont &font);
    // From the base units: the font's average character width and its height.
    DialogUnits(int baseX, int baseY) : baseX_(baseX), baseY_(baseY) {}
    QRect rect(int x, int y, int width, int height) const;
    QSize size(int width, int height) const;

    // The template font "MS Shell Dlg" 9 pt: the desktop's sans font at 9 pt.
    static QFont dialogFont();

private:
    int x(int units) const;
    int y(int units) const;
    int baseX_;
    int baseY_;
};

}  // namespace corvane
