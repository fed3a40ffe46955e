#pragma once
// The in-system-programming library as the window sees it: its nine calls
// and nothing else. The product binds them to libispdll; unit tests script
// them.
#include <cstdint>
#include <memory>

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
};

// The library linked into the program.
std::unique_ptr<IspLibrary> makeIspdll();

}  // namespace corvane
