#include "flash/isp_library.h"

#include <ispdll.h>

namespace corvane {
namespace {

class Ispdll final : public IspLibrary {
public:
    std::int32_t ConnectToBootloader() override { return ::ConnectToBootloader(); }
    std::int32_t DisConnectBootloader() override { return ::DisConnectBootloader(); }
    std::int32_t LoadFile(const char *path, std::int32_t *imageSize, std::int32_t *firstAddress,
                          std::int32_t *lastAddress, std::int32_t *crc32, std::int32_t *pageCount,
                          std::int32_t *formatVersion) override {
        return ::LoadFile(path, imageSize, firstAddress, lastAddress, crc32, pageCount, formatVersion);
    }
    std::int32_t EraseByPage(std::int32_t startPage, std::int32_t pageCount, std::int32_t flags) override {
        return ::EraseByPage(startPage, pageCount, flags);
    }
    std::int32_t PartialProgram(std::int32_t startAddress, std::int32_t length) override {
        return ::PartialProgram(startAddress, length);
    }
    std::int32_t VerifyByPage(std::int32_t startPage, std::int32_t pageCount, std::int32_t flags) override {
        return ::VerifyByPage(startPage, pageCount, flags);
    }
    std::int32_t GetTransProgress() override { return ::GetTransProgress(); }
    std::int32_t ExecuteProgramFrom(std::int32_t target) override { return ::ExecuteProgramFrom(target); }
    std::int32_t SwitchToUserProgram() override { return ::SwitchToUserProgram(); }
};

}  // namespace

std::unique_ptr<IspLibrary> makeIspdll() { return std::make_unique<Ispdll>(); }

}  // namespace corvane
