#pragma once
// Resource and control ids of the windows.

namespace corvane {

// The sizes the application icon is drawn in, as ":/icon_<size>.png".
constexpr int kIconSizes[] = {16, 20, 24, 32, 40, 48, 60, 64, 72, 80, 96, 128, 256};
// The status images are 25 x 25 logical pixels, drawn for each of these
// screen scales as ":/<name>.png", ":/<name>@2x.png", ...
constexpr int kStatusImageSide = 25;
constexpr int kImageScales[] = {1, 2, 3};

constexpr unsigned IDC_FLASH = 1000;
constexpr unsigned IDC_STATUS_TEXT = 1004;
constexpr unsigned IDC_LAMP_ERASE = 1005;
constexpr unsigned IDC_STATUS_ICON = 1006;
constexpr unsigned IDC_LAMP_PROGRAM = 1007;
constexpr unsigned IDC_LAMP_VERIFY = 1008;
constexpr unsigned IDC_LAMP_RUN = 1009;
constexpr unsigned IDC_OPEN_FW = 1010;

constexpr unsigned IDM_ABOUT = 0x0010;
constexpr unsigned SC_CLOSE = 0xF060;

}  // namespace corvane
