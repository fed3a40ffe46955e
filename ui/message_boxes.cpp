#include "ui/message_boxes.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace corvane {
namespace {

int CaptionWidth(const QWidget &box, const QString &caption) {
    // A window manager draws the caption in a bold face of about the box's
    // size, beside its icon and up to four buttons (window menu, minimise,
    // maximise, close), each about as wide as the title bar is high. A box
    // narrower than that has its caption cut short ("S... s!").
    QFont title = box.font();
    title.setBold(true);
    const QFontMetrics metrics(title);
    const int button = metrics.height() + 8;
    return metrics.horizontalAdvance(caption) + 5 * button + 2 * metrics.averageCharWidth();
}

void show(QWidget *owner, QMessageBox::Icon icon, const QString &caption, const QString &text) {
    QMessageBox box(icon, caption, text, QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    // QMessageBox sizes itself to its text and button; a spacer across its
    // grid makes it wide enough for its caption too.
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout())) {
        const QMargins margins = grid->contentsMargins();
        const int width = CaptionWidth(box, caption) - margins.left() - margins.right();
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    box.exec();
}

}  // namespace

void ShowAppMessageBox(QWidget *owner, const QString &text) {
    show(owner, QMessageBox::Warning, QCoreApplication::applicationName(), text);
}

void ShowWindowMessageBox(QWidget *owner, const QString &text, const QString &caption) {
    show(owner, QMessageBox::NoIcon, caption, text);
}

void ShowFailureBox(QWidget *owner, const QString &text) {
    show(owner, QMessageBox::Critical, QCoreApplication::applicationName(), text);
}

}  // namespace corvane
