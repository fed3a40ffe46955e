/*
 * Lays out the fixed-size About box entirely in the constructor. The dialog font is set first
 * because DialogUnits measures it, and the box's size and its children's positions are scaled from
 * that measurement. The children have the dialog as parent, which deletes them with itself.
 */
#include "ui/about_dialog.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "ui/dialog_units.h"
#include "ui/images.h"

namespace corvane {

constexpr int kAboutIconSide = 32;  // the platform's large icon

CAboutDlg::CAboutDlg(QWidget *parent) : QDialog(parent) {
    setObjectName("IDD_ABOUT");
    setWindowTitle(QString::fromUtf8("关于 corvane"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(DialogUnits::dialogFont());
    const DialogUnits du(font());
    setFixedSize(du.size(170, 62));

    auto *icon = new QLabel(this);
    icon->setObjectName("icon");
    icon->setPixmap(PixmapFor(LoadAppIcon(), kAboutIconSide, this));
    // Only the corner comes from the template rectangle; adjustSize() then fits the label to its
    // pixmap, so the 21 by 20 has no effect.
    icon->move(du.rect(14, 14, 21, 20).topLeft());
    icon->adjustSize();

    auto *name = new QLabel(QString::fromUtf8("corvane，1.0 版"), this);
    name->setObjectName("name");
    name->setTextFormat(Qt::PlainText);  // an '&' shows as itself
    name->setGeometry(du.rect(42, 14, 114, 8));

    auto *notice = new QLabel(QString::fromUtf8("版权所有 (C) 2017"), this);
    notice->setObjectName("notice");
    notice->setGeometry(du.rect(42, 26, 114, 8));

    auto *ok = new QPushButton(QString::fromUtf8("确定"), this);
    ok->setObjectName("IDOK");
    ok->setGeometry(du.rect(113, 41, 50, 14));
    ok->setDefault(true);
    ok->setFocus();
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace corvane
