// The whole job: the real window, the real library and emulator processes
// plugged into a private virtual bus.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QThread>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>

#include "device/system_source.h"
#include "device_flash.h"
#include "emulator_process.h"
#include "injected_faults.h"
#include "modal_answerer.h"
#include "trust/ed25519.h"
#include "trust/key_file.h"
#include "protocol/mtp_file.h"
#include "ui/main_window.h"
#include "ui/resources/resource.h"

namespace {

using namespace corvane;
using testsupport::EmulatorProcess;
using Bytes = std::vector<unsigned char>;

constexpr int kBoundMs = 30000;  // only stops a broken build from hanging
// In the order of the flashing stages. lampStates() keeps this order, and the fault tests work out
// from it how many lamps are lit.
const unsigned kLamps[] = {IDC_LAMP_ERASE, IDC_LAMP_PROGRAM, IDC_LAMP_VERIFY, IDC_LAMP_RUN};

// Members are destroyed in reverse order of declaration, so the window goes before the library and
// the device source it holds references to, and the bus goes last. Keep dlg below them when adding
// members.
class EndToEnd : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the library disconnects while the window and the
    // bus still exist.
    void TearDown() override { library->DisConnectBootloader(); }

    // Emulators plugged in one test are given the same flash file, which lets a test unplug one
    // and go on with another. EXPECT is used because a fatal ASSERT needs a function returning
    // void.
    std::unique_ptr<EmulatorProcess> plug(std::vector<std::string> extra = {}) {
        auto emulator = EmulatorProcess::fast(flashFile, std::move(extra));
        EXPECT_TRUE(emulator->plugged());
        return emulator;
    }

    void start() {
        // The dialog is handed its way of waiting as a function; this one really sleeps and
        // handles no Qt events meanwhile.
        dlg = std::make_unique<CcorvaneDlg>(*library, *devices,
                                            [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); });
        dlg->OnInitDialog();
        dlg->show();
    }

    QString statusText() { return static_cast<QLabel *>(dlg->GetDlgItem(IDC_STATUS_TEXT))->text(); }
    QStringList lampStates() {
        QStringList states;
        // Keeps what follows the first ": " of the description, so "X: not done" gives "not done".
        for (unsigned id : kLamps) states << dlg->GetDlgItem(id)->accessibleDescription().section(": ", 1);
        return states;
    }
    bool waitForStatus(const QString &text) {
        // qWaitFor runs the event loop while it waits, which lets the window notice changes on the
        // bus. It returns at once if the text is already there.
        return QTest::qWaitFor([&] { return statusText() == text; }, kBoundMs);
    }

    void open(const std::string &path) {
        // Queued before the call, because the answer must be ready when OnOpenFirmware asks for a
        // file. Tests read the resulting box as soon as open() returns.
        answerer.files.push_back(QString::fromStdString(path));
        dlg->OnOpenFirmware();
    }
    // Each box from here on saved as a picture, pictures/NAME-N.png in the
    // test's working folder.
    void pictureBoxes(const std::string &name) {
        std::filesystem::create_directories("pictures");
        // Stays in force until onModal is replaced or set to nullptr, so a test decides which
        // boxes are pictured by where it makes this call.
        answerer.onModal = [this, name](QWidget *w) {
            // Other modal widgets pass without a picture and without using up a number. The
            // counter runs on across names within one test: a-1.png is followed by b-2.png.
            if (qobject_cast<QMessageBox *>(w))
                w->grab().save(QString::fromStdString("pictures/" + name + "-" + std::to_string(++pictures) + ".png"));
        };
    }
    // An empty string stands for no box so far, since back() on an empty container is undefined.
    QString lastBox() const { return answerer.boxes.empty() ? QString() : answerer.boxes.back().text; }

    // Taken from the emulator's flash file and not through the library, so a false report of
    // success would still be caught.
    Bytes deviceRegion() { return testsupport::applicationRegion(flashFile); }

    testsupport::PrivateBus bus;
    std::string flashFile = bus.file("flash.bin");
    std::unique_ptr<IspLibrary> library = makeIspdll();
    std::unique_ptr<DeviceSource> devices = makeSystemDeviceSource();
    testsupport::ModalAnswerer answerer;
    std::unique_ptr<CcorvaneDlg> dlg;
    int pictures = 0;
};

TEST_F(EndToEnd, OpensFlashesAndStartsTheDemoFirmware) {
    auto emulator = plug();
    start();
    // Flashing needs a controller, and the window learns of it only while events run, so the tests
    // wait here before they open and flash.
    ASSERT_TRUE(waitForStatus("Controller Detected!"));
    open(CORVANE_DEMO_MTP);
    EXPECT_EQ(lastBox(), "FW File Opened!");
    dlg->OnFlash();
    EXPECT_EQ(lastBox(), "FW Flashed!");
    EXPECT_EQ(lampStates(), QStringList({"done", "done", "done", "done"}));
    EXPECT_EQ(deviceRegion(), testsupport::demoRegion());
    EXPECT_TRUE(emulator->awaitExit()) << "the controller left its bootloader";
    // The application now runs instead of the bootloader, so the window must report the controller
    // as gone although nobody unplugged it.
    EXPECT_TRUE(waitForStatus("Controller Not Detected!"));
}

TEST_F(EndToEnd, FollowsTheControllerBeingPluggedAndUnplugged) {
    start();
    // Lets pending events run once. Without it the check below could pass merely because the
    // window had not looked yet.
    QTest::qWait(0);
    EXPECT_EQ(statusText(), "Controller Not Detected!");
    auto emulator = plug({"--interfaces", "2"});
    ASSERT_TRUE(waitForStatus("Controller Detected!"));
    // Waited for separately, as the status can already say "Detected" when just one of the two
    // interfaces has been seen.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->tracker().attachedDevices().size() == 2; }, kBoundMs));
    EXPECT_EQ(lampStates(), QStringList({"not done", "not done", "not done", "not done"}));
    EXPECT_TRUE(dlg->connected());
    emulator->unplug();
    EXPECT_TRUE(waitForStatus("Controller Not Detected!"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->tracker().attachedDevices().empty(); }, kBoundMs));
}

TEST_F(EndToEnd, ARejectedFileLeavesTheGoodImageToFlash) {
    auto emulator = plug();
    start();
    ASSERT_TRUE(waitForStatus("Controller Detected!"));
    open(CORVANE_DEMO_MTP);
    // Two failures follow a good open: a file that exists but is refused, and a path with no file.
    // The flash at the end must still write the demo image, so a failed open may not replace or
    // drop the image held.
    auto foreign = isp::mtp::build(Bytes(64, 0x11), 0, 0x04D9, 0x8023);
    testsupport::writeFile(bus.file("foreign.mtp"), Bytes(foreign.begin(), foreign.end()));
    open(bus.file("foreign.mtp"));
    EXPECT_EQ(lastBox(), "FW File Open Failed!");
    open(bus.file("missing.mtp"));
    EXPECT_EQ(lastBox(), "FW File Open Failed!");
    dlg->OnFlash();
    EXPECT_EQ(lastBox(), "FW Flashed!");
    EXPECT_EQ(deviceRegion(), testsupport::demoRegion());
}

// The window has no options: a file for another board, or older than what
// the controller holds, is refused where the library finds it, at the erase,
// with the controller's flash untouched.
TEST_F(EndToEnd, AFileForAnotherBoardOrOlderEndsInEraseErrorWithTheFlashUntouched) {
    // std::get throws if the demo did not load, which fails the test here. The same data then goes
    // into each file below, so they differ in version and board alone.
    const auto image = std::get<isp::mtp::Image>(isp::mtp::load(CORVANE_DEMO_MTP)).data;
    struct Case {
        const char *name;
        isp::mtp::FirmwareVersion version;
        std::uint16_t board;
        const char *why;  // under "Erase Error!"
    };
    auto emulator = plug({"--board", "2", "--app-version", "1.2.0"});
    // Read once the emulator is plugged, so that anything it writes at its start is already part
    // of the copy.
    const Bytes before = testsupport::readFile(flashFile);
    start();
    ASSERT_TRUE(waitForStatus("Controller Detected!"));
    // Each case breaks one rule alone: the first has a newer version, 1.3.0 against 1.2.0, but the
    // wrong board; the second has the right board but the older 1.1.0.
    for (const Case c :
         {Case{"board3.mtp", {1, 3, 0}, 3, "the file is for board 3, this controller is board 2"},
          Case{"older.mtp", {1, 1, 0}, 2, "the file's version 1.1.0 is older than the 1.2.0 this controller holds"}}) {
        SCOPED_TRACE(c.name);
        const auto file = isp::mtp::build2(image, 0, c.version, c.board);
        testsupport::writeFile(bus.file(c.name), Bytes(file.begin(), file.end()));
        open(bus.file(c.name));
        EXPECT_EQ(lastBox(), "FW File Opened!");
        // Set after open(), so the box about the opened file is not pictured. It is cleared after
        // the flash for the same reason, as the next round opens another file.
        pictureBoxes(std::string("refused-at-flash-") + c.name);
        dlg->OnFlash();
        answerer.onModal = nullptr;
        // The message as it always was, and under it why.
        EXPECT_TRUE(lastBox().startsWith(QString("Erase Error!\n\nEraseByPage: ") + c.why)) << lastBox().toStdString();
        EXPECT_TRUE(lastBox().contains("nothing was erased or written")) << lastBox().toStdString();
        EXPECT_EQ(lampStates(), QStringList({"not done", "not done", "not done", "not done"}));
        EXPECT_EQ(testsupport::readFile(flashFile), before) << "the controller's flash changed";
    }
    // Version 1.2.0 equals the one held, despite the variable's name. It tests the boundary: older
    // is refused, equal is accepted. It also shows that the two refusals left the controller ready
    // for a flash.
    const auto newer = isp::mtp::build2(image, 0, {1, 2, 0}, 2);
    testsupport::writeFile(bus.file("same.mtp"), Bytes(newer.begin(), newer.end()));
    open(bus.file("same.mtp"));
    dlg->OnFlash();
    EXPECT_EQ(lastBox(), "FW Flashed!") << "the same version is flashed again";
    EXPECT_EQ(deviceRegion(), testsupport::demoRegion());
}

// With a trusted key installed, an unsigned file is refused at Open, as any
// refused file is, and Flash then has nothing to write: the controller's
// flash stays as it was, byte for byte.
TEST_F(EndToEnd, AnUntrustedFileIsRefusedAtOpenAndTheControllerIsUntouched) {
    const std::string keys = bus.keys();  // CORVANE_TRUSTED_KEYS names it
    // The fixture created the library before this body runs, so the test also relies on keys being
    // read no earlier than now.
    ASSERT_EQ(::mkdir(keys.c_str(), 0700), 0);
    const auto trusted = isp::ed25519::SecretKey::generate();
    const auto text = isp::keys::publicKeyText(trusted.publicKey());
    testsupport::writeFile(keys + "/vendor.pub", Bytes(text.begin(), text.end()));
    auto emulator = plug();
    const Bytes before = testsupport::readFile(flashFile);
    start();
    ASSERT_TRUE(waitForStatus("Controller Detected!"));
    // A valid signature by a key that is not installed, so the refusal must come from the missing
    // trust and not from a damaged signature.
    const auto stranger = isp::ed25519::SecretKey::generate();
    auto file = isp::mtp::build2(Bytes(640, 0x5A), 0, {1, 0, 0});
    // The signature block is computed from the file before it is appended, so it covers the
    // content without itself.
    isp::mtp::appendSignature(file, isp::ed25519::signatureBlock(stranger, file));
    testsupport::writeFile(bus.file("stranger.mtp"), Bytes(file.begin(), file.end()));
    pictureBoxes("refused-untrusted-at-open");
    for (const std::string &path : {bus.file("stranger.mtp"), std::string(CORVANE_DEMO_MTP)}) {
        SCOPED_TRACE(path);
        open(path);
        // Fatal, because back() on the next line needs at least one box.
        ASSERT_FALSE(answerer.boxes.empty());
        EXPECT_EQ(answerer.boxes.back().caption, "Failed!");
        // The message as it always was, and under it why.
        EXPECT_TRUE(lastBox().startsWith("FW File Open Failed!\n\nLoadFile: " + QString::fromStdString(path) + ": "))
            << lastBox().toStdString();
        EXPECT_TRUE(lastBox().contains("1 trusted key is installed; keys read from " + QString::fromStdString(keys)))
            << lastBox().toStdString();
    }
    dlg->OnFlash();
    // Leaves open what Flash shows without an image. If it shows nothing, lastBox() is still the
    // refusal from the last open.
    EXPECT_NE(lastBox(), "FW Flashed!");
    EXPECT_EQ(testsupport::readFile(flashFile), before);
    EXPECT_EQ(lampStates(), QStringList({"not done", "not done", "not done", "not done"}));
}

// A key retired by the revocation list: a file signed by it alone is
// refused at Open, the reason naming the list; one co-signed by the key
// that replaced it opens and flashes.
TEST_F(EndToEnd, AFileSignedOnlyByARevokedKeyIsRefusedAtOpenAndACoSignedOneFlashes) {
    const std::string keys = bus.keys();
    ASSERT_EQ(::mkdir(keys.c_str(), 0700), 0);
    const auto old = isp::ed25519::SecretKey::generate(), fresh = isp::ed25519::SecretKey::generate();
    for (const auto *key : {&old, &fresh}) {
        const auto text = isp::keys::publicKeyText(key->publicKey());
        // Both keys are installed as trusted; the old one loses its standing only through the list
        // written below. Comparing addresses picks the file name.
        testsupport::writeFile(keys + (key == &old ? "/old.pub" : "/new.pub"), Bytes(text.begin(), text.end()));
    }
    const std::string oldId = isp::keys::keyIdText(isp::ed25519::keyId(old.publicKey()));
    // One id to a line; the line starting with # is a comment and must not be taken for a key.
    const std::string list = "# retired\n" + oldId + "\n";
    testsupport::writeFile(keys + "/revoked", Bytes(list.begin(), list.end()));
    const auto image = std::get<isp::mtp::Image>(isp::mtp::load(CORVANE_DEMO_MTP)).data;
    const auto header = isp::mtp::build2(image, 0, {1, 0, 0});
    // Both signatures are made over header, the unsigned bytes, even when one is already appended.
    // Signing byBoth instead would make the second signature cover the first.
    auto byOld = header, byBoth = header;
    isp::mtp::appendSignature(byOld, isp::ed25519::signatureBlock(old, header));
    isp::mtp::appendSignature(byBoth, isp::ed25519::signatureBlock(old, header));
    isp::mtp::appendSignature(byBoth, isp::ed25519::signatureBlock(fresh, header));
    testsupport::writeFile(bus.file("old.mtp"), Bytes(byOld.begin(), byOld.end()));
    testsupport::writeFile(bus.file("both.mtp"), Bytes(byBoth.begin(), byBoth.end()));
    auto emulator = plug();
    const Bytes before = testsupport::readFile(flashFile);
    start();
    ASSERT_TRUE(waitForStatus("Controller Detected!"));

    open(bus.file("old.mtp"));
    // Compared in full, so the wording, the key id and the path of the list are all part of what
    // the test holds fixed.
    EXPECT_EQ(lastBox(), QString::fromStdString("FW File Open Failed!\n\nLoadFile: " + bus.file("old.mtp") +
                                                ": signed by a revoked key and by no trusted key that is not: key " +
                                                oldId + " is revoked by " + keys + "/revoked"));
    dlg->OnFlash();
    EXPECT_EQ(testsupport::readFile(flashFile), before);

    // The revoked signature is still in this file. It must not spoil the valid one beside it.
    open(bus.file("both.mtp"));
    EXPECT_EQ(lastBox(), "FW File Opened!");
    dlg->OnFlash();
    EXPECT_EQ(lastBox(), "FW Flashed!");
    EXPECT_EQ(deviceRegion(), testsupport::demoRegion());
}

TEST_F(EndToEnd, AfterAStallMidProgramTheNextFlashInTheSameWindowSucceeds) {
    // Silent long enough for the library to give up, then answering again.
    auto emulator = plug({"--fault", "pause@60"});
    start();
    ASSERT_TRUE(waitForStatus("Controller Detected!"));
    open(CORVANE_DEMO_MTP);
    dlg->OnFlash();
    // The spelling is that of the window's own message, so the two must change together.
    EXPECT_EQ(lastBox(), "Programa Error!");
    // Flashing again before this line appears would meet an emulator that is still silent, and
    // fail for the same reason as the first attempt.
    ASSERT_TRUE(emulator->awaitLine("resumed"));
    dlg->OnFlash();
    EXPECT_EQ(lastBox(), "FW Flashed!");
    EXPECT_EQ(deviceRegion(), testsupport::demoRegion());
}

TEST_F(EndToEnd, AKilledEmulatorIsNoticedAndItsEntryClearedByTheNext) {
    auto killed = plug();
    start();
    ASSERT_TRUE(waitForStatus("Controller Detected!"));
    // SIGKILL cannot be caught, so the emulator has no chance to remove its entry from the bus.
    killed->signal(SIGKILL);
    EXPECT_TRUE(waitForStatus("Controller Not Detected!"));
    const std::string entry = bus.file("corvane/bus/emu-" + std::to_string(killed->pid()) + ".dev");
    EXPECT_TRUE(std::filesystem::exists(entry)) << "nothing else removes it";
    // Until it is reaped, a dead child keeps its process id as a zombie, and a test for that id
    // would still find it.
    ASSERT_TRUE(killed->awaitExit());  // reaped, as its shell would

    auto next = plug();
    ASSERT_TRUE(waitForStatus("Controller Detected!"));
    EXPECT_FALSE(std::filesystem::exists(entry));
    // Exactly one: the dead emulator's entry must not be counted beside the new one.
    EXPECT_EQ(dlg->tracker().attachedDevices().size(), 1u);
    open(CORVANE_DEMO_MTP);
    dlg->OnFlash();
    EXPECT_EQ(lastBox(), "FW Flashed!");
}

// Adds GetParam() to the same fixture, so the fault tests get the bus, the library and the window
// as above.
class EndToEndFault : public EndToEnd, public ::testing::WithParamInterface<testsupport::InjectedFault> {};

// The lamps lit when a flash fails in a stage equal the stages before it.
TEST_P(EndToEndFault, EndsInTheStagesMessageAndTheNextFlashSucceeds) {
    auto emulator = plug({"--fault", GetParam().spec});
    start();
    ASSERT_TRUE(waitForStatus("Controller Detected!"));
    open(CORVANE_DEMO_MTP);
    dlg->OnFlash();
    // Indexed by the stage in which the fault strikes. Index 3 stands for a fault that the flash
    // survives.
    const char *messages[] = {"Erase Error!", "Programa Error!", "Verify Error!", "FW Flashed!"};
    const int stage = static_cast<int>(GetParam().stage);
    EXPECT_EQ(lastBox(), messages[stage]);
    // Counts the lamps still dark. A fault in stage 1 leaves only the erase lamp lit, so 4 - 1 = 3
    // are "not done". Stage 3 is a special case because a completed flash lights all four, where
    // the formula would give 1.
    EXPECT_EQ(lampStates().join(',').count("not done"), stage == 3 ? 0 : 4 - stage);

    dlg->OnSysCommand(IDM_ABOUT);
    EXPECT_EQ(answerer.aboutBoxes, 1) << "the window still answers";

    // The fault belongs to the first emulator's arguments, so a second one without them takes its
    // place over the same flash file.
    emulator->unplug();
    ASSERT_TRUE(waitForStatus("Controller Not Detected!"));
    auto replugged = plug();
    ASSERT_TRUE(waitForStatus("Controller Detected!"));
    // The lamps may be reset a little after the status text changes, so this is waited for and not
    // checked at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return lampStates().count("not done") == 4; }, kBoundMs));
    // No file is opened again: the image must outlast both the failed flash and the unplugging.
    dlg->OnFlash();
    EXPECT_EQ(lastBox(), "FW Flashed!");
    EXPECT_EQ(deviceRegion(), testsupport::demoRegion());
}

// The name function makes test names from the table. GoogleTest needs them to be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, EndToEndFault, ::testing::ValuesIn(testsupport::injectedFaults()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
