#pragma once
// The main window: two buttons, four stage lamps, the status picture and
// text. It holds the program's state and routes every event to its handler.
#include <QDialog>
#include <QIcon>
#include <functional>
#include <map>

#include "device_tracker.h"
#include "firmware_update.h"

class QLabel;
class QPushButton;

namespace corvane {

class CcorvaneDlg : public QDialog, public TrackerHost, public FlashHost {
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
    void SetLampGreen(unsigned controlId) override;
    void ResetStageLamps() override;

    void OnSysCommand(unsigned nID);
    void OnOpenFirmware() { m_update.OnOpenFirmware(); }
    void OnFlash() { m_update.OnFlash(); }
    void OnClose();
    bool OnInitDialog();

    QWidget *GetDlgItem(unsigned id) const;
    bool fileLoaded() const { return m_fileLoaded; }
    bool connected() const { return m_connected; }
    const DeviceTracker &tracker() const { return m_tracker; }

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

    IspLibrary &m_library;
    QIcon m_icon;
    bool m_fileLoaded = false;
    bool m_connected = false;
    // Each image in every drawn scale; shown at the scale of its control's screen.
    QIcon m_bmpCheck;
    QIcon m_bmpCross;
    QIcon m_bmpRedLamp;
    QIcon m_bmpGreenLamp;

    Sleeper m_sleep;
    DeviceTracker m_tracker;
    FirmwareUpdate m_update;
    std::map<unsigned, QWidget *> m_controls;
    bool m_painted = false;            // the window has been on screen once, or we stopped waiting
    bool m_connectAfterPaint = false;  // the deferred connect waits for that
};

}  // namespace corvane
