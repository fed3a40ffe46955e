/*
 * Binds the IspLibrary interface to the C functions of libispdll, which work on one default
 * session per process. Calls are forwarded unchanged, but LoadFile() and EraseByPage() also pass
 * their result to keepRefusal(), which stores the text that refusal() later returns.
 */
#include "flash/isp_library.h"

#include <initializer_list>
#include <ispdll.h>

namespace corvane {
namespace {

class Ispdll final : public IspLibrary {
public:
    // The leading :: picks the C function; without it the method would call itself.
    std::int32_t ConnectToBootloader() override { return ::ConnectToBootloader(); }
    std::int32_t DisConnectBootloader() override { return ::DisConnectBootloader(); }
    std::int32_t LoadFile(const char *path, std::int32_t *imageSize, std::int32_t *firstAddress,
                          std::int32_t *lastAddress, std::int32_t *crc32, std::int32_t *pageCount,
                          std::int32_t *formatVersion) override {
        const std::int32_t result =
            ::LoadFile(path, imageSize, firstAddress, lastAddress, crc32, pageCount, formatVersion);
        keepRefusal(result, {ISP_ERR_UNTRUSTED});
        return result;
    }
    std::int32_t EraseByPage(std::int32_t startPage, std::int32_t pageCount, std::int32_t flags) override {
        const std::int32_t result = ::EraseByPage(startPage, pageCount, flags);
        // Other erase failures, such as a missing connection, leave the text empty.
        keepRefusal(result, {ISP_ERR_WRONG_BOARD, ISP_ERR_OLDER_FIRMWARE});
        return result;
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
    std::string refusal() const override { return refusal_; }

private:
    // The library's sentence when the call just made failed with one of kinds.
    void keepRefusal(std::int32_t result, std::initializer_list<std::int32_t> kinds) {
        // Clearing first keeps an earlier refusal from being shown for a later result. Success
        // must return here, since the library's last error survives successful calls. For example,
        // a LoadFile() failing with ISP_ERR_BAD_FILE gives -1 but matches no listed kind, so the
        // text stays empty.
        refusal_.clear();
        if (result != -1) return;
        const std::int32_t kind = isp_last_error_code();
        for (std::int32_t k : kinds)
            if (k == kind) refusal_ = isp_last_error();
    }

    // A copy, because the library's pointer is valid only until the next isp_last_error() on the
    // thread.
    std::string refusal_;
};

}  // namespace

std::unique_ptr<IspLibrary> makeIspdll() { return std::make_unique<Ispdll>(); }

}  // namespace corvane
