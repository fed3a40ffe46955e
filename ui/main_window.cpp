#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>

#include "ui/about_dialog.h"
#include "ui/default_extension.h"
#include "ui/dialog_units.h"
#include "ui/images.h"
#include "ui/message_boxes.h"
#include "ui/resources/resource.h"

namespace corvane {
namespace {

constexpr int kStatusPauseMs = 50;
constexpr int kFirstPaintWaitMs = 500;
const char *const kAboutMenuText = "关于 corvane(&A)...";
// The private message's number above the first user message, kept as such.
constexpr auto kDeferredConnectEvent =
    static_cast<QEvent::Type>(QEvent::User + (CcorvaneDlg::WM_DEFERRED_CONNECT - 0x0400));

// Each stage's lamp, in the order the stages finish.
struct StageLamp {
    Stage stage;
    unsigned id;
    const char *name;
};
constexpr StageLamp kStageLamps[] = {{Stage::Erase, IDC_LAMP_ERASE, "Erase"},
                                     {Stage::Program, IDC_LAMP_PROGRAM, "Program"},
                                     {Stage::Verify, IDC_LAMP_VERIFY, "Verify"},
                                     {Stage::Run, IDC_LAMP_RUN, "Run"}};

}  // namespace

CcorvaneDlg::CcorvaneDlg(IspLibrary &library, DeviceSource &devices, Sleeper sleep)
    : library_(library),
      icon_(LoadAppIcon()),
      sleep_(std::move(sleep)),
      connection_(library, *this),
      tracker_(devices, *this),
      update_(library, *this, connection_) {
    setObjectName("IDD_MAIN");
    setWindowTitle("Tessaro Firmware Updater");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(DialogUnits::dialogFont());
    setAttribute(Qt::WA_QuitOnClose, false);
    createControls();
}

CcorvaneDlg::~CcorvaneDlg() = default;

QLabel *CcorvaneDlg::picture(unsigned id, const char *name, const QRect &at) {
    auto *label = new QLabel(this);
    label->setObjectName(name);
    // A picture control takes its bitmap's size, not the template's.
    label->setGeometry(at.x(), at.y(), kStatusImageSide, kStatusImageSide);
    controls_[id] = label;
    return label;
}

void CcorvaneDlg::createControls() {
    const DialogUnits du(font());
    resize(du.size(263, 132));

    // Template order, which is the tab order too: "Flash" comes first.
    auto *flash = new QPushButton("Flash", this);
    flash->setObjectName("IDC_FLASH");
    flash->setGeometry(du.rect(199, 48, 50, 14));
    controls_[IDC_FLASH] = flash;
    connect(flash, &QPushButton::clicked, this, &CcorvaneDlg::OnFlash);

    picture(IDC_LAMP_ERASE, "IDC_LAMP_ERASE", du.rect(20, 34, 14, 14));
    picture(IDC_LAMP_PROGRAM, "IDC_LAMP_PROGRAM", du.rect(64, 33, 14, 14));
    picture(IDC_LAMP_VERIFY, "IDC_LAMP_VERIFY", du.rect(102, 33, 14, 14));
    picture(IDC_LAMP_RUN, "IDC_LAMP_RUN", du.rect(143, 33, 14, 14));
    picture(IDC_STATUS_ICON, "IDC_STATUS_ICON", du.rect(1, 102, 14, 14));

    auto *text = new QLabel("Controller Not Detected!", this);
    text->setObjectName("IDC_STATUS_TEXT");
    text->setGeometry(du.rect(27, 109, 105, 8));
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    controls_[IDC_STATUS_TEXT] = text;

    auto *open = new QPushButton("Open FW File", this);
    open->setObjectName("IDC_OPEN_FW");
    open->setGeometry(du.rect(198, 17, 50, 14));
    controls_[IDC_OPEN_FW] = open;
    connect(open, &QPushButton::clicked, this, &CcorvaneDlg::OnOpenFirmware);

    setTabOrder(flash, open);
    // The template's images, shown before the window's own bitmaps load.
    const QIcon redLamp = LoadStatusImage("lamp_red");
    for (const StageLamp &stage : kStageLamps) {
        auto *lamp = static_cast<QLabel *>(controls_[stage.id]);
        lamp->setPixmap(PixmapFor(redLamp, kStatusImageSide, lamp));
        lamp->setAccessibleName(QString("%1 lamp").arg(stage.name));
        lamp->setAccessibleDescription(QString("%1: not done").arg(stage.name));
    }
    auto *status = static_cast<QLabel *>(controls_[IDC_STATUS_ICON]);
    status->setPixmap(PixmapFor(LoadStatusImage("cross_red"), kStatusImageSide, status));
    status->setAccessibleName("Controller status");
    status->setAccessibleDescription("Controller not detected");
}

QWidget *CcorvaneDlg::GetDlgItem(unsigned id) const {
    auto found = controls_.find(id);
    return found == controls_.end() ? nullptr : found->second;
}

bool CcorvaneDlg::OnInitDialog() {
    setWindowIcon(icon_);
    tracker_.EnumerateAttachedDevices();
    tracker_.RegisterDeviceNotifications();
    bmpCross_ = LoadStatusImage("cross_red");
    bmpCheck_ = LoadStatusImage("check_green");
    bmpRedLamp_ = LoadStatusImage("lamp_red");
    bmpGreenLamp_ = LoadStatusImage("lamp_green");
    return true;
}

int CcorvaneDlg::DoModal() {
    OnInitDialog();
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        // Centred with its frame, where the platform can tell the frame
        // before the window is first shown.
        winId();
        QRect placed = frameGeometry();
        placed.moveCenter(screen->availableGeometry().center());
        move(placed.topLeft());
    }
    GetDlgItem(IDC_FLASH)->setFocus();
    return exec();
}

// ---- Status display ----

void CcorvaneDlg::describe(unsigned controlId, const QIcon &bitmap) {
    QWidget *control = GetDlgItem(controlId);
    if (controlId == IDC_STATUS_ICON) {
        control->setAccessibleDescription(&bitmap == &bmpCheck_ ? "Controller detected" : "Controller not detected");
        return;
    }
    for (const StageLamp &stage : kStageLamps)
        if (stage.id == controlId)
            control->setAccessibleDescription(
                QString("%1: %2").arg(stage.name, &bitmap == &bmpGreenLamp_ ? "done" : "not done"));
}

void CcorvaneDlg::ShowImage(unsigned controlId, const QIcon &bitmap) {
    auto *control = static_cast<QLabel *>(GetDlgItem(controlId));
    control->setAlignment(Qt::AlignCenter);
    if (bitmap.isNull()) control->clear();
    else control->setPixmap(PixmapFor(bitmap, kStatusImageSide, control));
    describe(controlId, bitmap);
    // On screen now, even while the calling handler keeps the loop waiting.
    control->repaint();
}

// The picture first, then the text, then the pause.
void CcorvaneDlg::showStatus(const QIcon &picture, const char *text) {
    ShowImage(IDC_STATUS_ICON, picture);
    auto *label = static_cast<QLabel *>(GetDlgItem(IDC_STATUS_TEXT));
    label->setText(text);
    label->repaint();
    Pause(kStatusPauseMs);
}

void CcorvaneDlg::ShowControllerNotDetected() { showStatus(bmpCross_, "Controller Not Detected!"); }
void CcorvaneDlg::ShowControllerDetected() { showStatus(bmpCheck_, "Controller Detected!"); }

void CcorvaneDlg::SetLampGreen(unsigned controlId) {
    ShowImage(controlId, bmpGreenLamp_);
    Pause(kStatusPauseMs);
}

void CcorvaneDlg::SetLampGreen(Stage done) {
    for (const StageLamp &stage : kStageLamps)
        if (stage.stage == done) SetLampGreen(stage.id);
}

void CcorvaneDlg::ResetStageLamps() {
    for (const StageLamp &stage : kStageLamps) {
        ShowImage(stage.id, bmpRedLamp_);
        Pause(kStatusPauseMs);
    }
}

// ---- Routing ----

bool CcorvaneDlg::event(QEvent *e) {
    if (e->type() == kDeferredConnectEvent) {
        // The connect begins with a long pause: let a shown window paint
        // first, but not wait for ever on one that is never exposed.
        if (isVisible() && !painted_) {
            connectAfterPaint_ = true;
            QTimer::singleShot(kFirstPaintWaitMs, this, &CcorvaneDlg::stopWaitingForPaint);
        } else {
            tracker_.OnDeferredConnect();
        }
        return true;
    }
    const bool handled = QDialog::event(e);
    if (e->type() == QEvent::Paint) stopWaitingForPaint();
    return handled;
}

void CcorvaneDlg::stopWaitingForPaint() {
    if (painted_) return;
    painted_ = true;
    if (connectAfterPaint_) PostDeferredConnect();
}

void CcorvaneDlg::PostDeferredConnect() { QCoreApplication::postEvent(this, new QEvent(kDeferredConnectEvent)); }

void CcorvaneDlg::OnSysCommand(unsigned nID) {
    if ((nID & 0xFFF0) == IDM_ABOUT) {
        CAboutDlg about(this);
        about.exec();
        return;
    }
    // The default handling: of the window menu's commands only Close
    // means anything to a window that the window manager draws.
    if ((nID & 0xFFF0) == SC_CLOSE) close();
}

void CcorvaneDlg::OnClose() { library_.DisConnectBootloader(); }

void CcorvaneDlg::closeEvent(QCloseEvent *e) {
    OnClose();
    QDialog::closeEvent(e);
}

void CcorvaneDlg::showWindowMenu(const QPoint &globalPos) {
    QMenu menu(this);
    menu.addAction(QString::fromUtf8("关闭(&C)"))->setData(SC_CLOSE);
    menu.addSeparator();
    menu.addAction(QString::fromUtf8(kAboutMenuText))->setData(IDM_ABOUT);
    if (QAction *chosen = menu.exec(globalPos)) OnSysCommand(chosen->data().toUInt());
}

void CcorvaneDlg::contextMenuEvent(QContextMenuEvent *e) { showWindowMenu(e->globalPos()); }

void CcorvaneDlg::keyPressEvent(QKeyEvent *e) {
    // The window menu from the keyboard; the Menu key arrives as a context menu event.
    if (e->key() == Qt::Key_F10 && e->modifiers() == Qt::ShiftModifier)
        return showWindowMenu(mapToGlobal(rect().center()));
    QDialog::keyPressEvent(e);
}

// ---- Services for the device and flash logic ----

void CcorvaneDlg::Pause(int milliseconds) { sleep_(milliseconds); }

void CcorvaneDlg::AppMessageBox(const std::string &text) { ShowAppMessageBox(this, QString::fromStdString(text)); }

void CcorvaneDlg::WindowMessageBox(const std::string &text, const std::string &caption) {
    ShowWindowMessageBox(this, QString::fromStdString(text), QString::fromStdString(caption));
}

void CcorvaneDlg::ReportFailure(const std::exception &failure) {
    ShowFailureBox(this, QString::fromUtf8(failure.what()));
}

std::optional<std::string> CcorvaneDlg::ChooseFirmwareFile() {
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Whether the file exists or fits is for the library to say.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setNameFilter("fireware(*.MTP;*.mtp) (*.mtp *.MTP)");
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    // The path goes on byte for byte, as the file system spells it.
    return std::string(QFile::encodeName(WithDefaultExtension(dialog.selectedFiles().first())).constData());
}

}  // namespace corvane
