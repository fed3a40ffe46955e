#pragma once
// The protocol client: the host side of the bootloader protocol over one
// transport, under a session (ispdll/src/session.h). Each
// operation blocks until the device has finished, failed or stopped
// answering; cancel() from another thread ends a running wait early.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "protocol/protocol.h"
#include "ispdll_transport.h"

namespace isp {

class Client {
public:
    using Progress = std::function<void(unsigned done, unsigned total)>;

    // While an operation runs the device reports progress at least once a
    // page, well within device::kReplyTimeoutMs.
    static constexpr int kHandshakeTries = 3;
    static constexpr int kHandshakeTimeoutMs = 300;
    // Pages of data the host sends ahead of the device's acknowledgements,
    // or the reports its link keeps under way when they are more
    // (Transport::reportsInFlight()).
    static constexpr unsigned kProgramWindowPages = 8;

    explicit Client(std::unique_ptr<Transport> transport);

    bool handshake(proto::DeviceInfo &info);
    bool erase(std::uint16_t firstPage, std::uint16_t pageCount, const Progress &progress);
    bool program(std::uint32_t address, std::span<const std::uint8_t> data, const Progress &progress);
    bool verify(std::uint16_t firstPage, std::uint16_t pageCount, std::uint32_t expectedCrc, const Progress &progress);
    // Protocol 2: the device compares the SHA-256 of its pages, and keeps
    // `version` with a whole region it verified after programming it.
    bool verifySha(std::uint16_t firstPage, std::uint16_t pageCount, const Sha256 &expected,
                   const proto::HeldVersion &version, const Progress &progress);
    bool start(std::uint8_t target);
    bool go();
    // Ends the device's open program session, if any; best effort.
    void abort();
    void cancel() { cancelled_ = true; }

    const std::string &error() const { return error_; }
    // The kind of the last failure, an ISP_ERR_* value.
    std::int32_t errorCode() const;
    const Transport &transport() const { return *transport_; }

private:
    bool send(const proto::Report &report);
    // Sends a request answered by one reply, and takes that reply's status.
    bool request(const proto::Report &report, proto::Command command, std::uint8_t seq);
    // The next reply to (command, seq); replies to older requests are skipped.
    std::optional<proto::Reply> await(proto::Command command, std::uint8_t seq, int timeoutMs);
    // Sends the data of the program session `seq` and follows it to its end.
    bool stream(std::uint8_t seq, std::span<const std::uint8_t> data, const Progress &progress);
    // Follows progress replies of a long operation until its final reply.
    bool follow(proto::Command command, std::uint8_t seq, const Progress &progress);
    // Why the last operation failed; a handshake retries only a timeout.
    enum class Failure { None, Timeout, Gone, Garbled, Cancelled, Refused };

    bool fail(Failure why, std::string text);
    bool failStatus(const proto::Reply &reply);
    std::uint8_t nextSeq() { return seq_++; }

    std::unique_ptr<Transport> transport_;
    std::uint8_t seq_ = 1;
    std::atomic<bool> cancelled_{false};
    Failure failure_ = Failure::None;
    proto::Status refusal_ = proto::Status::Ok;  // the device's status when Refused
    std::string error_;
};

}  // namespace isp
