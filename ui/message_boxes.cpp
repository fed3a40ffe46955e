#include "ui/message_boxes.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace corvane {
namespace {

void show(QWidget *owner, QMessageBox::Icon icon, const QString &caption, const QString &text) {
    QMessageBox box(icon, caption, text, QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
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
