#include "app/corvane_app.h"

#include <QFileInfo>
#include <QSettings>
#include <QThread>

#include "device/system_source.h"
#include "flash/isp_library.h"
#include "ui/main_window.h"
#include "ui/message_boxes.h"

namespace corvane {

CcorvaneApp::CcorvaneApp(int &argc, char **argv) : QApplication(argc, argv) {
    // The title of the application's boxes: the executable's name without
    // folder and extension ("updater" for updater.bin).
    setApplicationName(QFileInfo(applicationFilePath()).completeBaseName());
    // The program keeps no settings, and neither may the framework on its
    // behalf (the file dialog would store its history): point user-scope
    // settings where no file can be made.
    for (auto format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null/corvane"));
}

int CcorvaneApp::InitInstance() {
    auto library = makeIspdll();
    auto devices = makeSystemDeviceSource();
    CcorvaneDlg dialog(*library, *devices, [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); });
    dialog.DoModal();
    return 0;
}

bool CcorvaneApp::notify(QObject *receiver, QEvent *event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &failure) {
        ShowFailureBox(activeWindow(), QString::fromUtf8(failure.what()));
        return false;
    }
}

}  // namespace corvane
