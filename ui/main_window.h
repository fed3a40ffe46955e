#pragma once
// The main window: two buttons, four stage lamps, the status picture and
// text. It routes every event to its handler, and wires the device tracking
// to the bootloader connection and the flash sequence.
#include <QDialog>
#include <QIcon>
#include <functional>
#include <map>

#include "device/device_tracker.h"
#include "flash/connection.h"
#include "flash/firmware_update.h"

class QLabel;
class QPushButton;

namespace corvane {

class CcorvaneDlg : public QDialog, public TrackerHost, public ConnectionHost, public FlashHost {
    Q_OBJECT
public:
    using Sleeper = std::function<void(int milliseconds)>;
    // The window's private event that runs the deferred connect.
    static constexpr int WM_DEFERRED_CONNECT = 0x0464;

    CcorvaneDlg(IspLibrary &library, DeviceSource &devices, Sleeper sleep);
    ~CcorvaneDlg() override;

    // Initialises the window, centres it on the screen and runs it modally;
    // returns when it has ended.
    int DoModal();

    // Status display
    void ShowImage(unsigned controlId, const QIcon &bitmap);
    void ShowControllerDetected() override;
    void ShowControllerNotDetected() override;
    void SetLampGreen(unsigned controlId);
    void SetLampGreen(Stage stage) override;
    void ResetStageLamps() override;

    void OnSysCommand(unsigned nID);
    void OnOpenFirmware() { update_.OnOpenFirmware(); }
    void OnFlash() { update_.OnFlash(); }
    void OnClose();
    bool OnInitDialog();

    QWidget *GetDlgItem(unsigned id) const;
    bool fileLoaded() const { return update_.fileLoaded(); }
    bool connected() const { return connection_.connected(); }
    const DeviceTracker &tracker() const { return tracker_; }

    // TrackerHost: the controller's comings and goings drive the connection.
    void ControllerArrived() override { connection_.OnControllerArrived(); }
    void ControllerLeft() override { connection_.OnControllerLeft(); }
    void ControllerFound() override { connection_.OnControllerFound(); }

    // FlashHost and TrackerHost
    void AppMessageBox(const std::string &text) override;
    void WindowMessageBox(const std::string &text, const std::string &caption) override;
    std::optional<std::string> ChooseFirmwareFile() override;
    void Pause(int milliseconds) override;
    void PostDeferredConnect() override;
    void ReportFailure(const std::exception &failure) override;

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void createControls();
    void showWindowMenu(const QPoint &globalPos);
    QLabel *picture(unsigned id, const char *name, const QRect &at);
    void describe(unsigned controlId, const QIcon &bitmap);
    void showStatus(const QIcon &picture, const char *text);
    void stopWaitingForPaint();

    IspLibrary &library_;
    QIcon icon_;
    // Each image in every drawn scale; shown at the scale of its control's screen.
    QIcon bmpCheck_;
    QIcon bmpCross_;
    QIcon bmpRedLamp_;
    QIcon bmpGreenLamp_;

    Sleeper sleep_;
    Connection connection_;
    DeviceTracker tracker_;
    FirmwareUpdate update_;
    std::map<unsigned, QWidget *> controls_;
    bool painted_ = false;            // the window has been on screen once, or we stopped waiting
    bool connectAfterPaint_ = false;  // the deferred connect waits for that
};

}  // namespace corvane
