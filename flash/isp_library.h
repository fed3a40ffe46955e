#pragma once
// The in-system-programming library as the window sees it: its nine calls
// and, beside them, why a file was refused. The product binds them to libispdll; unit tests script
// them.
#include <cstdint>
#include <memory>
#include <string>

namespace corvane {

class IspLibrary {
public:
    virtual ~IspLibrary() = default;
    virtual std::int32_t ConnectToBootloader() = 0;
    virtual std::int32_t DisConnectBootloader() = 0;
    virtual std::int32_t LoadFile(const char *path, std::int32_t *imageSize, std::int32_t *firstAddress,
                                  std::int32_t *lastAddress, std::int32_t *crc32, std::int32_t *pageCount,
                                  std::int32_t *formatVersion) = 0;
    virtual std::int32_t EraseByPage(std::int32_t startPage, std::int32_t pageCount, std::int32_t flags) = 0;
    virtual std::int32_t PartialProgram(std::int32_t startAddress, std::int32_t length) = 0;
    virtual std::int32_t VerifyByPage(std::int32_t startPage, std::int32_t pageCount, std::int32_t flags) = 0;
    virtual std::int32_t GetTransProgress() = 0;
    virtual std::int32_t ExecuteProgramFrom(std::int32_t target) = 0;
    virtual std::int32_t SwitchToUserProgram() = 0;

    // Why the last LoadFile or EraseByPage refused the file before anything
    // was written (no trusted key signed it; it is for another board, or
    // older than what the controller holds), in the library's words; empty
    // after any other result. Not one of the nine: the library's own error
    // call (isp_last_error), read right after the call that failed.
    virtual std::string refusal() const { return {}; }
};

// The library linked into the program.
std::unique_ptr<IspLibrary> makeIspdll();

}  // namespace corvane
