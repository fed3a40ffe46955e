/*
 * Drives the main window and the boxes it opens as real widgets and checks what can be observed
 * from outside: geometry, focus, texts, pictures, and the calls and paths that reach the flashing
 * library. The fixture hands the window a scripted library, a fake device source and a pause
 * callback, so a test prepares those fakes, starts the window, then sends device events, keys or
 * direct handler calls and reads back the labels and recordings. Boxes, menus and file dialogs are
 * answered by a ModalAnswerer, which also records them. Anything meant to affect start-up, such as
 * the devices present, must be set before OnInitDialog, because the first connect follows as soon
 * as events are processed.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QDir>
#include <QScreen>
#include <QDateTime>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>
#include <QTemporaryDir>
#include <QTimer>
#include <cerrno>

#include "fakes.h"
#include "modal_answerer.h"
#include "ui/about_dialog.h"
#include "ui/dialog_units.h"
#include "ui/main_window.h"
#include "ui/message_boxes.h"
#include "ui/resources/resource.h"

namespace {

using namespace corvane;
using testsupport::ModalAnswerer;

// Both paths carry the same vid and pid. Tests send the hid one as an arrival or removal event and
// list the usb one in source.present, where the connect at start finds it.
const std::string kController = R"(\\?\hid#vid_04d9&pid_8022&mi_00#1&2#{4d1e55b2-f16f-11cf-88cb-001111000030})";
const std::string kControllerUsb = R"(\\?\usb#vid_04d9&pid_8022#S1#{a5dcbf10-6530-11d2-901f-00c04fb951ed})";

class Window : public ::testing::Test {
protected:
    // Shows the window without a modal loop. The deferred connect may already have run when this
    // returns, which is why tests fill source.present beforehand or clear pauses afterwards. It
    // must return void, as ASSERT_TRUE requires.
    void start() {
        dlg.OnInitDialog();
        dlg.show();
        dlg.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
        // The focus is placed by hand here but not in runModal, so a test of the initial focus has
        // to use runModal.
        dlg.GetDlgItem(IDC_FLASH)->setFocus();
        QCoreApplication::processEvents();
    }
    // Runs the window modally; `act` runs from inside its loop.
    int runModal(std::function<void()> act) {
        // Queued before DoModal and fired once its loop turns. Capturing act by reference is fine
        // because this function stays blocked in DoModal meanwhile; act has to get the window
        // closed, or the call does not return.
        QTimer::singleShot(0, &dlg, [&] {
            EXPECT_TRUE(QTest::qWaitForWindowActive(&dlg));
            act();
        });
        return dlg.DoModal();
    }
    // The cast is unchecked, so the id must belong to a label, not to one of the two buttons.
    QLabel *label(unsigned id) { return static_cast<QLabel *>(dlg.GetDlgItem(id)); }
    // Reads like "Verify: done" or "Verify: not done". Testing for the ending ": done" tells them
    // apart, since the colon is part of it.
    QString lampState(unsigned id) { return label(id)->accessibleDescription(); }

    // The window is built from these members and its callback uses them, so they must stay
    // declared above dlg: constructed before it and destroyed after it.
    testsupport::ScriptedLibrary lib;
    testsupport::FakeDeviceSource source;
    std::vector<int> pauses;
    // Optional hook, called in the middle of whatever handler is pausing, after the pause has been
    // recorded. It lets a test look at the window before that handler has returned.
    std::function<void(int)> onPause;
    // Records the requested milliseconds and returns without sleeping.
    CcorvaneDlg dlg{lib, source, [this](int ms) {
                        pauses.push_back(ms);
                        if (onPause) onPause(ms);
                    }};
    ModalAnswerer answerer;
};

TEST_F(Window, ControlsStandAtTheirTemplatePlacesInTabOrder) {
    start();
    const DialogUnits du(dlg.font());
    EXPECT_EQ(dlg.windowTitle(), "Tessaro Firmware Updater");
    EXPECT_EQ(dlg.size(), du.size(263, 132));
    // Buttons and the status text scale with the dialog's font in both place and size. The
    // pictures scale only in their top left corner and stay 25 x 25 pixels, hence the zero extents
    // passed to rect().
    const std::tuple<unsigned, QRect> places[] = {
        {IDC_FLASH, du.rect(199, 48, 50, 14)},
        {IDC_OPEN_FW, du.rect(198, 17, 50, 14)},
        {IDC_STATUS_TEXT, du.rect(27, 109, 105, 8)},
        {IDC_LAMP_ERASE, QRect(du.rect(20, 34, 0, 0).topLeft(), QSize(25, 25))},
        {IDC_LAMP_PROGRAM, QRect(du.rect(64, 33, 0, 0).topLeft(), QSize(25, 25))},
        {IDC_LAMP_VERIFY, QRect(du.rect(102, 33, 0, 0).topLeft(), QSize(25, 25))},
        {IDC_LAMP_RUN, QRect(du.rect(143, 33, 0, 0).topLeft(), QSize(25, 25))},
        {IDC_STATUS_ICON, QRect(du.rect(1, 102, 0, 0).topLeft(), QSize(25, 25))},
    };
    for (const auto &[id, rect] : places) EXPECT_EQ(dlg.GetDlgItem(id)->geometry(), rect) << id;

    QWidget *flash = dlg.GetDlgItem(IDC_FLASH), *open = dlg.GetDlgItem(IDC_OPEN_FW);
    EXPECT_EQ(QApplication::focusWidget(), flash);
    // Two Tabs must go from Flash to Open and back to Flash, which shows that no third control is
    // in the chain.
    QTest::keyClick(&dlg, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), open);
    QTest::keyClick(&dlg, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), flash) << "the static controls never take the focus";
    EXPECT_FALSE(static_cast<QPushButton *>(open)->isDefault());

    // The places are fixed, so a larger window must neither move nor stretch a control, as a
    // layout would.
    dlg.resize(dlg.width() + 120, dlg.height() + 80);
    QCoreApplication::processEvents();
    for (const auto &[id, rect] : places) EXPECT_EQ(dlg.GetDlgItem(id)->geometry(), rect) << "after resizing " << id;
}

TEST(DialogUnits, MapTemplateUnitsToPixelsRoundingHalvesUp) {
    // Worked out by hand: x * baseX / 4 and y * baseY / 8, halves rounded up.
    const struct {
        int baseX, baseY;
        QRect units, pixels;
    } cases[] = {
        {6, 13, QRect(0, 0, 263, 132), QRect(0, 0, 395, 215)},     // 394.5, 214.5
        {6, 13, QRect(199, 48, 50, 14), QRect(299, 78, 75, 23)},   // 298.5, 78, 75, 22.75
        {6, 13, QRect(27, 109, 105, 8), QRect(41, 177, 158, 13)},  // 40.5, 177.125, 157.5, 13
        {7, 16, QRect(199, 48, 50, 14), QRect(348, 96, 88, 28)},   // 348.25, 96, 87.5, 28
        {7, 16, QRect(143, 33, 14, 14), QRect(250, 66, 25, 28)},   // 250.25, 66, 24.5, 28
    };
    for (const auto &c : cases) {
        const DialogUnits du(c.baseX, c.baseY);
        const QRect u = c.units;
        // Position and extent are rounded separately. At base 6, x 27 and width 105 give 40.5 and
        // 157.5, so 41 and 158, ending at 199; rounding the right edge instead (132 units, exactly
        // 198) would make the width 157.
        EXPECT_EQ(du.rect(u.x(), u.y(), u.width(), u.height()), c.pixels) << c.baseX << "x" << c.baseY;
        // size() must round as rect() does, since the window's own size comes from one and the
        // controls' places from the other.
        EXPECT_EQ(du.size(u.width(), u.height()), c.pixels.size());
    }
}

TEST_F(Window, OpensNotDetectedAndConnectsOnlyFromTheEventLoop) {
    // The device is there before the window initialises, yet the opening state must still be "not
    // detected", because only the connect changes it.
    source.present = {kControllerUsb};
    dlg.OnInitDialog();
    EXPECT_EQ(label(IDC_STATUS_TEXT)->text(), "Controller Not Detected!");
    EXPECT_EQ(label(IDC_STATUS_ICON)->accessibleDescription(), "Controller not detected");
    EXPECT_FALSE(label(IDC_STATUS_ICON)->pixmap().isNull());
    for (unsigned id : {IDC_LAMP_ERASE, IDC_LAMP_PROGRAM, IDC_LAMP_VERIFY, IDC_LAMP_RUN})
        EXPECT_TRUE(lampState(id).endsWith(": not done")) << id;
    EXPECT_EQ(dlg.windowIcon().availableSizes().size(), 13);
    EXPECT_TRUE(lib.calls.empty()) << "the connect waits for the event loop";

    QCoreApplication::processEvents();
    // 800 is the wait of the deferred connect itself, 50 the pause after the status changes to
    // detected. With no device present only the 800 is recorded.
    EXPECT_EQ(pauses, std::vector<int>({800, 50}));
    EXPECT_EQ(lib.calls, std::vector<std::string>({"ConnectToBootloader()"}));
    EXPECT_EQ(label(IDC_STATUS_TEXT)->text(), "Controller Detected!");
    EXPECT_TRUE(lampState(IDC_LAMP_ERASE).endsWith(": not done")) << "the deferred connect leaves the lamps";
    EXPECT_TRUE(dlg.connected());
}

TEST_F(Window, AWindowNeverExposedStillConnects) {
    // Shown, but no paint ever reaches it.
    struct NoPaint : QObject {
        // Returning true stops the event before the window sees it. Other events pass, so the
        // connect can still arrive by the event loop but not as a result of painting.
        bool eventFilter(QObject *, QEvent *e) override { return e->type() == QEvent::Paint; }
    } noPaint;
    dlg.installEventFilter(&noPaint);
    source.present = {kControllerUsb};
    dlg.OnInitDialog();
    dlg.show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.connected(); }, 20000));
    EXPECT_EQ(lib.calls, std::vector<std::string>({"ConnectToBootloader()"}));
}

TEST_F(Window, HasNoMinimiseOrMaximiseBoxAndOpensCentredWithTheAboutBoxOverIt) {
    QRect about, window;
    QSize aboutClient;
    // The box is gone again when OnSysCommand returns, so its geometry has to be taken while it is
    // up.
    answerer.onModal = [&](QWidget *modal) {
        if (!qobject_cast<CAboutDlg *>(modal)) return;
        // Centring is judged by the outer frame, the template size by the area inside it, so both
        // are kept.
        about = modal->frameGeometry();
        aboutClient = modal->size();
    };
    runModal([&] {
        window = dlg.frameGeometry();
        EXPECT_EQ(window.center(), dlg.screen()->availableGeometry().center());
        dlg.OnSysCommand(IDM_ABOUT);
        // Ends the modal loop; without it runModal would not return.
        QTest::keyClick(&dlg, Qt::Key_Escape);
    });
    const Qt::WindowFlags flags = dlg.windowFlags();
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_EQ(aboutClient, DialogUnits(dlg.font()).size(170, 62));
    const QPoint offset = about.center() - window.center();
    // QRect::center() works in whole pixels, so odd and even sizes can differ by one. The sum of
    // both offsets is limited, so one axis may be off by a pixel but not both.
    EXPECT_LE(offset.manhattanLength(), 1) << offset.x() << "," << offset.y();
}

TEST_F(Window, EscEndsWithoutDisconnectingTheCloseBoxDisconnectsOnce) {
    EXPECT_EQ(runModal([&] {
                  // Esc is held back until the deferred connect has paused, so that the list of
                  // pauses checked below is settled.
                  ASSERT_TRUE(QTest::qWaitFor([&] { return !pauses.empty(); }));
                  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
              }),
              QDialog::Rejected);
    EXPECT_EQ(lib.count("DisConnectBootloader"), 0);
    EXPECT_EQ(pauses, std::vector<int>({800})) << "the deferred connect ran once in the loop";
}

TEST_F(Window, CloseBoxDisconnectsOnceEvenWithoutAController) {
    // close() sends a close event, as the title bar's button does, while Esc rejects the dialog.
    // The disconnect belongs to the first way and is made even though nothing was connected.
    runModal([&] { dlg.close(); });
    EXPECT_EQ(lib.count("DisConnectBootloader"), 1);
    EXPECT_FALSE(dlg.isVisible());
}

TEST_F(Window, EnterRightAfterStartRunsFlash) {
    runModal([&] {
        ASSERT_EQ(QApplication::focusWidget(), dlg.GetDlgItem(IDC_FLASH));
        // The key goes to the focused button. No firmware has been opened, so Flash stops at its
        // warning, which is answered before the Esc below is sent to the window.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTest::keyClick(&dlg, Qt::Key_Escape);
    });
    ASSERT_EQ(answerer.boxes.size(), 1u);
    EXPECT_EQ(answerer.boxes[0].text, "Please open the fireware file first!");
    EXPECT_EQ(answerer.boxes[0].caption, QCoreApplication::applicationName());
    EXPECT_EQ(answerer.boxes[0].icon, QMessageBox::Warning);
}

TEST_F(Window, SystemCommandsInTheAboutRangeOpenTheAboutBox) {
    start();
    // The low four bits and the upper sixteen do not count: 0x13 and 0xFFFF001F both reduce to
    // 0x10 under the mask 0xFFF0, whereas 0x20, 0 and 0xF100 do not.
    for (unsigned id : {0x10u, 0x13u, 0x1Fu, 0x10010u, 0xFFFF001Fu}) {
        answerer.aboutBoxes = 0;
        dlg.OnSysCommand(id);
        EXPECT_EQ(answerer.aboutBoxes, 1) << std::hex << id;
    }
    answerer.aboutBoxes = 0;
    for (unsigned id : {0x20u, 0x0u, 0xF100u}) dlg.OnSysCommand(id);
    EXPECT_EQ(answerer.aboutBoxes, 0);
    EXPECT_TRUE(dlg.isVisible());
    // Kept for last, because it hides the window and makes the one disconnect that is counted.
    dlg.OnSysCommand(SC_CLOSE);
    EXPECT_EQ(answerer.aboutBoxes, 0);
    EXPECT_FALSE(dlg.isVisible()) << "Close goes the close box's way";
    EXPECT_EQ(lib.count("DisConnectBootloader"), 1);
}

TEST_F(Window, TheWindowMenuEndsWithTheAboutItem) {
    start();
    // Matches the &A mnemonic of the last item, so the about box counted below comes from choosing
    // that item.
    answerer.menuKeys = "a";
    QContextMenuEvent byMouse(QContextMenuEvent::Mouse, QPoint(10, 10), dlg.mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(&dlg, &byMouse);
    ASSERT_EQ(answerer.menus.size(), 1);
    EXPECT_TRUE(answerer.menus[0].endsWith(QString::fromUtf8("|-|关于 corvane(&A)...")))
        << answerer.menus[0].toStdString();
    EXPECT_EQ(answerer.aboutBoxes, 1);

    QTest::keyClick(&dlg, Qt::Key_F10, Qt::ShiftModifier);
    EXPECT_EQ(answerer.menus.size(), 2) << "Shift+F10 opens it too";
}

TEST(AboutBox, ShowsItsTemplateAndClosesEveryWay) {
    QWidget owner;
    // A closed box cannot show a second way of closing, so each entry runs on a new box whose
    // contents are checked again first.
    const std::pair<const char *, std::function<void(CAboutDlg &)>> ways[] = {
        {"OK", [](CAboutDlg &d) { d.findChild<QPushButton *>("IDOK")->click(); }},
        {"Enter", [](CAboutDlg &d) { QTest::keyClick(&d, Qt::Key_Return); }},
        {"Esc", [](CAboutDlg &d) { QTest::keyClick(&d, Qt::Key_Escape); }},
        {"close box", [](CAboutDlg &d) { d.close(); }},
    };
    for (const auto &[name, closeIt] : ways) {
        CAboutDlg about(&owner);
        EXPECT_EQ(about.windowTitle(), QString::fromUtf8("关于 corvane"));
        EXPECT_EQ(about.findChild<QLabel *>("name")->text(), QString::fromUtf8("corvane，1.0 版"));
        EXPECT_EQ(about.findChild<QLabel *>("name")->textFormat(), Qt::PlainText);
        EXPECT_TRUE(about.findChild<QLabel *>("notice")->text().endsWith("2017"));
        EXPECT_FALSE(about.findChild<QLabel *>("icon")->pixmap().isNull());
        auto *ok = about.findChild<QPushButton *>("IDOK");
        EXPECT_EQ(ok->text(), QString::fromUtf8("确定"));
        EXPECT_TRUE(ok->isDefault());
        about.show();
        // Waits until the box is really up; otherwise the check for not visible could pass without
        // the close having done anything.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
        closeIt(about);
        EXPECT_FALSE(about.isVisible()) << name;
    }
}

TEST_F(Window, StatusOperationsPauseAfterEachChange) {
    start();
    // Drops what start() recorded, including the 800 of the deferred connect.
    pauses.clear();
    dlg.ShowControllerDetected();
    // Repeating a status that is already shown is not skipped; it pauses again.
    dlg.ShowControllerDetected();
    EXPECT_EQ(label(IDC_STATUS_TEXT)->text(), "Controller Detected!");
    EXPECT_EQ(label(IDC_STATUS_ICON)->accessibleDescription(), "Controller detected");
    EXPECT_TRUE(label(IDC_STATUS_ICON)->alignment() & Qt::AlignHCenter);
    dlg.SetLampGreen(IDC_LAMP_VERIFY);
    EXPECT_EQ(lampState(IDC_LAMP_VERIFY), "Verify: done");
    EXPECT_EQ(lampState(IDC_LAMP_ERASE), "Erase: not done");
    dlg.ResetStageLamps();
    EXPECT_EQ(lampState(IDC_LAMP_VERIFY), "Verify: not done");
    dlg.ShowControllerNotDetected();
    EXPECT_EQ(label(IDC_STATUS_TEXT)->text(), "Controller Not Detected!");
    // Eight in all: two for the detected calls, one for the green lamp, four for the reset (one
    // per lamp) and one for not detected.
    EXPECT_EQ(pauses, std::vector<int>({50, 50, 50, 50, 50, 50, 50, 50}));
}

// Which of the picture's colours a pixel has: the shape's, or the dialog's own.
enum class Seen { Red, Green, Background, Other };
// The background must match exactly and is tried first. The shape colours have wide limits, so
// (200, 60, 60) is Red and (60, 160, 60) is Green, while a blend at a smoothed edge can end as
// Other and fail the probe.
Seen classify(const QColor &c, const QColor &background) {
    if (c == background) return Seen::Background;
    if (c.red() > 180 && c.green() < 90 && c.blue() < 90) return Seen::Red;
    if (c.green() > 130 && c.red() < 90) return Seen::Green;
    return Seen::Other;
}

TEST_F(Window, EachStateShowsItsPictureSharpOnTheDialogsBackground) {
    start();
    struct Probe {
        QPointF at;  // logical pixels inside the 25 x 25 picture
        Seen seen;
    };
    // The cross covers the centre but not (17, 12.3), and the check mark the reverse, so these two
    // points tell the pictures apart even without their colours.
    const QPointF centre(12.5, 12.5), onTheCheck(17, 12.3), corner(0.5, 0.5);
    // The order matters: the reset comes after the same lamp was turned green, so its red shows a
    // real change back.
    const struct {
        const char *state;
        std::function<void()> show;
        unsigned control;
        std::vector<Probe> probes;
    } cases[] = {
        {"not detected: cross",
         [&] { dlg.ShowControllerNotDetected(); },
         IDC_STATUS_ICON,
         {{centre, Seen::Red}, {onTheCheck, Seen::Background}}},
        {"detected: check mark",
         [&] { dlg.ShowControllerDetected(); },
         IDC_STATUS_ICON,
         {{centre, Seen::Background}, {onTheCheck, Seen::Green}, {corner, Seen::Background}}},
        {"stage done: green lamp",
         [&] { dlg.SetLampGreen(IDC_LAMP_VERIFY); },
         IDC_LAMP_VERIFY,
         {{centre, Seen::Green}, {corner, Seen::Background}}},
        {"stages reset: red lamp",
         [&] { dlg.ResetStageLamps(); },
         IDC_LAMP_VERIFY,
         {{centre, Seen::Red}, {corner, Seen::Background}}},
    };
    for (const auto &c : cases) {
        c.show();
        QLabel *control = label(c.control);
        const qreal scale = control->devicePixelRatioF();
        // Drawn for the screen's scale, not enlarged from a smaller drawing.
        EXPECT_EQ(control->pixmap().devicePixelRatio(), scale) << c.state;
        // At a scale of 2, for example, the pixmap must hold 50 x 50 pixels.
        EXPECT_EQ(control->pixmap().size(), QSize(25, 25) * scale) << c.state;
        // Grabbing the label, not reading its pixmap, brings in the background behind the
        // transparent parts.
        const QImage shown = control->grab().toImage();
        const QColor background = control->palette().color(QPalette::Window);
        for (const Probe &p : c.probes) {
            // From logical to device pixels, rounded: the centre 12.5 becomes 13 at scale 1 and 25
            // at scale 2.
            const QPoint pixel = (p.at * scale).toPoint();
            EXPECT_EQ(classify(shown.pixelColor(pixel), background), p.seen)
                << c.state << " at " << p.at.x() << "," << p.at.y() << ": "
                << shown.pixelColor(pixel).name().toStdString();
        }
    }
}

TEST_F(Window, ANameTypedWithoutExtensionFindsItsFirmwareFile) {
    start();
    QTemporaryDir scratch;
    // The files only have to exist, so they stay empty. The two named "both" are separate files
    // only where file names are case-sensitive.
    for (const char *file : {"lower.mtp", "UPPER.MTP", "both.MTP", "both.mtp"})
        QFile(scratch.filePath(file)).open(QIODevice::WriteOnly);
    // With both spellings on disk .MTP wins over .mtp. A name that has an extension, or for which
    // neither file exists, is passed on as typed.
    const std::pair<const char *, const char *> cases[] = {
        {"lower", "lower.mtp"}, {"UPPER", "UPPER.MTP"},     {"both", "both.MTP"},
        {"none", "none"},       {"lower.bin", "lower.bin"},
    };
    for (const auto &[typed, opened] : cases) {
        answerer.files = {scratch.filePath(typed)};
        dlg.OnOpenFirmware();
        EXPECT_EQ(lib.loadedPath, scratch.filePath(opened).toStdString()) << typed;
    }
}

// What the screen shows at a lamp's centre, read from the window's backing
// store, not repainted for the question.
QColor onScreen(CcorvaneDlg &dlg, QWidget *lamp) {
    QPixmap shot = dlg.screen()->grabWindow(dlg.winId());
    // geometry() counts from the lamp's parent, so the lamp has to be a direct child of the
    // window.
    return shot.toImage().pixelColor(lamp->geometry().center());
}

TEST_F(Window, EveryLampIsOnScreenWhileTheFlashHandlerStillRuns) {
    start();
    dlg.ShowControllerDetected();
    // Connecting and opening a file come before the hook is set, so their own pauses add no rows
    // to the result.
    source.deliver(DBT_DEVICEARRIVAL, kController);  // connected
    answerer.files = {QString("/any/file.mtp")};
    dlg.OnOpenFirmware();
    std::vector<std::vector<bool>> greenAtEachPause;
    onPause = [&](int ms) {
        // Lamp changes pause for 50 ms; a pause of another length marks no change of lamp.
        if (ms != 50) return;
        std::vector<bool> green;
        for (unsigned id : {IDC_LAMP_ERASE, IDC_LAMP_PROGRAM, IDC_LAMP_VERIFY, IDC_LAMP_RUN}) {
            QColor c = onScreen(dlg, dlg.GetDlgItem(id));
            green.push_back(c.green() > 150 && c.red() < 80);
        }
        greenAtEachPause.push_back(green);
    };
    // Runs to its end without returning to the test's event loop, so a lamp that merely waited for
    // a later repaint would still look unlit in the hook.
    dlg.OnFlash();
    using G = std::vector<std::vector<bool>>;
    // One row per pause: each stage adds its lamp and the earlier ones stay lit. Exactly four rows
    // also means that flashing does not reset the lamps first, which would pause as well.
    EXPECT_EQ(greenAtEachPause, G({{true, false, false, false},
                                   {true, true, false, false},
                                   {true, true, true, false},
                                   {true, true, true, true}}));
    EXPECT_EQ(answerer.texts().back(), "FW Flashed!");
}

TEST_F(Window, TheFileDialogLeavesNoSettingsBehind) {
    start();
    // Where the framework keeps its file dialog's history unless told otherwise.
    const QString settings =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/QtProject.conf";
    const bool existed = QFileInfo::exists(settings);
    // If the file does not exist this is an invalid time, and it compares equal to the one read
    // afterwards as long as none is created.
    const QDateTime modified = QFileInfo(settings).lastModified();
    const QString chosen = QDir::tempPath() + "/chosen.mtp";
    answerer.files = {chosen};
    dlg.OnOpenFirmware();
    // Makes sure the file dialog was really gone through; otherwise unchanged settings would prove
    // nothing.
    ASSERT_EQ(lib.loadedPath, chosen.toStdString());
    EXPECT_EQ(QFileInfo::exists(settings), existed) << settings.toStdString();
    EXPECT_EQ(QFileInfo(settings).lastModified(), modified);
}

TEST_F(Window, LampsStayGreenUntilTheControllerArrivesAgain) {
    start();
    source.deliver(DBT_DEVICEARRIVAL, kController);
    answerer.files = {QString("/any/file.mtp")};
    dlg.OnOpenFirmware();
    dlg.OnFlash();
    // Scripted after the first flash, which has lit all four lamps, so the failure at the first
    // stage of the second run has something to leave standing.
    lib.script("EraseByPage", {-1});
    dlg.OnFlash();
    EXPECT_EQ(answerer.texts().back(), "Erase Error!");
    for (unsigned id : {IDC_LAMP_ERASE, IDC_LAMP_PROGRAM, IDC_LAMP_VERIFY, IDC_LAMP_RUN})
        EXPECT_TRUE(lampState(id).endsWith(": done")) << "a failed second flash keeps the first's lamps";
    // Removal changes the status alone. The lamps go back only with the next arrival.
    source.deliver(DBT_DEVICEREMOVECOMPLETE, kController);
    EXPECT_EQ(label(IDC_STATUS_TEXT)->text(), "Controller Not Detected!");
    EXPECT_TRUE(lampState(IDC_LAMP_RUN).endsWith(": done"));
    source.deliver(DBT_DEVICEARRIVAL, kController);
    for (unsigned id : {IDC_LAMP_ERASE, IDC_LAMP_PROGRAM, IDC_LAMP_VERIFY, IDC_LAMP_RUN})
        EXPECT_TRUE(lampState(id).endsWith(": not done"));
}

TEST_F(Window, EachStageLightsItsOwnLamp) {
    start();
    const std::pair<Stage, unsigned> lamps[] = {{Stage::Erase, IDC_LAMP_ERASE},
                                                {Stage::Program, IDC_LAMP_PROGRAM},
                                                {Stage::Verify, IDC_LAMP_VERIFY},
                                                {Stage::Run, IDC_LAMP_RUN}};
    for (const auto &[stage, lamp] : lamps) {
        dlg.ResetStageLamps();
        // The window's own SetLampGreen takes a control id; the cast selects the FlashHost one,
        // which takes a Stage.
        static_cast<FlashHost &>(dlg).SetLampGreen(stage);
        // All four lamps are compared, so a swapped lamp fails as well as an extra one.
        for (const auto &[other, id] : lamps)
            EXPECT_EQ(lampState(id).endsWith(": done"), id == lamp) << lampState(lamp).toStdString();
    }
}

TEST_F(Window, AFailureEscapingAHandlerIsShownAndTheProgramGoesOn) {
    start();
    // Posted, not delivered, so the failure comes up inside the event loop instead of in this
    // test. The good arrival queued behind it shows that the loop carries on.
    source.post(DBT_DEVICEARRIVAL, R"(\\?\hid#nounderscores#x#y)");
    source.post(DBT_DEVICEARRIVAL, kController);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.connected(); }, 20000));
    ASSERT_EQ(answerer.boxes.size(), 1u);
    EXPECT_EQ(answerer.boxes[0].text, QString::fromUtf8("遇到不适当的参数。"));
    EXPECT_EQ(answerer.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(label(IDC_STATUS_TEXT)->text(), "Controller Detected!");
}

TEST_F(Window, FailedRegistrationWarnsWhileTheDeferredConnectRuns) {
    source.present = {kControllerUsb};
    // Set before start(), because the registration is made while the window initialises.
    source.watchError = EACCES;
    start();
    ASSERT_EQ(answerer.boxes.size(), 1u);
    EXPECT_EQ(answerer.boxes[0].text, "Can't register device notification: Permission denied");
    EXPECT_EQ(answerer.boxes[0].icon, QMessageBox::Warning);
    // The box's loop ran the deferred connect before the bitmaps were loaded.
    EXPECT_EQ(label(IDC_STATUS_TEXT)->text(), "Controller Detected!");
    // It is still null after start() has finished: the status was set before there was a picture
    // to show, and loading the pictures later does not fill it in.
    EXPECT_TRUE(label(IDC_STATUS_ICON)->pixmap().isNull());
    EXPECT_TRUE(dlg.connected());
}

TEST_F(Window, AnUnreadablePathAtStartStillLetsTheWindowStart) {
    // One path cannot be parsed and the other is good. The failure gets its box, yet the window
    // still connects, and here it has its picture, unlike when a box opens during initialisation.
    source.present = {R"(\\?\usb#broken#x#y)", kControllerUsb};
    start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.connected(); }, 20000));
    EXPECT_EQ(answerer.boxes.at(0).text, QString::fromUtf8("遇到不适当的参数。"));
    EXPECT_EQ(label(IDC_STATUS_TEXT)->text(), "Controller Detected!");
    EXPECT_FALSE(label(IDC_STATUS_ICON)->pixmap().isNull());
}

// A window manager cuts a caption that is wider than the box less its title
// bar's icon and buttons: each box leaves room for its caption in a bold face
// and five squares as wide as the caption is high, however short its text.
TEST_F(Window, EveryBoxIsWideEnoughForItsCaption) {
    std::vector<int> widths;
    answerer.onModal = [&](QWidget *modal) {
        // The width is read while the box is up; other modal widgets are ignored.
        if (qobject_cast<QMessageBox *>(modal)) widths.push_back(modal->width());
    };
    // The texts are kept short so that the caption, not the message, decides the width that is
    // needed.
    const std::pair<QString, std::function<void()>> boxes[] = {
        {"Success!", [&] { ShowWindowMessageBox(&dlg, "FW Flashed!", "Success!"); }},
        {"Failed!", [&] { ShowWindowMessageBox(&dlg, "x", "Failed!"); }},
        {QCoreApplication::applicationName(), [&] { ShowAppMessageBox(&dlg, "x"); }},
        {QCoreApplication::applicationName(), [&] { ShowFailureBox(&dlg, "x"); }},
    };
    start();
    for (const auto &[caption, open] : boxes) {
        // Leaves just this box's width, so the count of one also shows that a single box opened.
        widths.clear();
        open();
        ASSERT_EQ(widths.size(), 1u) << caption.toStdString();
        QFont bold = dlg.font();
        bold.setBold(true);
        const QFontMetrics metrics(bold);
        // With a caption 60 pixels wide and 15 high in bold, for example, the box must be at least
        // 60 + 5 * 15 = 135 wide.
        EXPECT_GE(widths[0], metrics.horizontalAdvance(caption) + 5 * metrics.height()) << caption.toStdString();
    }
}

}  // namespace
