/*
 * Answers the popup menus and modal widgets a test provokes and records what they showed. A timer
 * calls answer() every millisecond, and it also fires inside the nested event loop of an open
 * dialog, so a box is answered while the code that opened it is still blocked. Each tick deals
 * with one widget, a popup menu before a modal.
 */
#include "modal_answerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMenu>
#include <QTest>

#include "ui/about_dialog.h"

namespace testsupport {

ModalAnswerer::ModalAnswerer() {
    connect(&timer_, &QTimer::timeout, this, &ModalAnswerer::answer);
    timer_.start(1);
}

QStringList ModalAnswerer::texts() const {
    QStringList out;
    for (const auto &b : boxes) out << b.text;
    return out;
}

void ModalAnswerer::answer() {
    if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
        QStringList items;
        for (QAction *a : menu->actions()) items << (a->isSeparator() ? QString("-") : a->text());
        menus << items.join('|');
        // With no key left the menu is closed, so that the code showing it can go on.
        if (menuKeys.isEmpty()) {
            menu->close();
            return;
        }
        const QChar key = menuKeys.front();
        menuKeys.remove(0, 1);
        QTest::keyClick(menu, key.toLatin1());
        return;
    }
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    if (onModal) onModal(modal);
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        boxes.push_back({box->windowTitle(), box->text(), box->icon()});
        box->button(QMessageBox::Ok)->click();
    } else if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
        std::optional<QString> file;
        if (!files.empty()) {
            file = files.front();
            files.pop_front();
        }
        if (!file) return dialog->reject();
        dialog->selectFile(*file);
        // Invoked by name because accept() is protected in QFileDialog.
        QMetaObject::invokeMethod(dialog, "accept");
    } else if (auto *about = qobject_cast<corvane::CAboutDlg *>(modal)) {
        ++aboutBoxes;
        about->accept();
    }
}

}  // namespace testsupport
