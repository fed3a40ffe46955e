/*
 * Runs each device operation as a numbered request followed by a wait for the matching reply.
 * send() and await() carry the traffic; follow() and stream() add the loops for operations that
 * report progress, and request() serves those with a single answer. Failures are recorded in
 * failure_, refusal_ and error_ and signalled by a false or empty result. Success does not clear
 * them, so error() and errorCode() describe an operation only after it has failed. cancel() is
 * lasting: once set, every later await() on this client fails.
 */
#include "ispdll/src/client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "ispdll.h"

namespace isp {

using proto::Command;
using proto::Reply;
using proto::Status;

namespace {

constexpr int kSliceMs = 50;  // how often a wait looks at cancel()

}  // namespace

Client::Client(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

// Returns false so that callers can record a failure and return in one statement. Clearing
// refusal_ keeps the status of an earlier refusal from colouring this one.
bool Client::fail(Failure why, std::string text) {
    failure_ = why;
    refusal_ = Status::Ok;
    error_ = std::move(text);
    return false;
}

std::int32_t Client::errorCode() const {
    switch (failure_) {
    case Failure::None: return ISP_ERR_NONE;
    case Failure::Timeout: return ISP_ERR_TIMEOUT;
    case Failure::Gone: return ISP_ERR_GONE;
    case Failure::Garbled: return ISP_ERR_GARBLED;
    case Failure::Cancelled: return ISP_ERR_CANCELLED;
    case Failure::Refused:
        // Two device statuses have kinds of their own; the other refusals share ISP_ERR_REFUSED.
        if (refusal_ == Status::VerifyMismatch) return ISP_ERR_VERIFY_MISMATCH;
        return refusal_ == Status::NotVerified ? ISP_ERR_NOT_VERIFIED : ISP_ERR_REFUSED;
    }
    return ISP_ERR_SYSTEM;
}

bool Client::failStatus(const Reply &reply) {
    std::string text = std::string("device reported ") + proto::statusText(reply.status);
    if (reply.status == Status::VerifyMismatch) text += " (device CRC " + hexText(reply.crc()) + ")";
    if (reply.status == Status::FlashError) text += " at page " + std::to_string(reply.done());
    fail(Failure::Refused, text);
    // Must follow fail(), which resets refusal_ to Ok; set earlier, it would be lost and
    // errorCode() could no longer tell a mismatch from a plain refusal.
    refusal_ = reply.status;
    return false;
}

bool Client::send(const proto::Report &report) {
    switch (transport_->send(report, device::kReplyTimeoutMs)) {
    case Io::Ok: return true;
    case Io::Timeout: return fail(Failure::Timeout, "device does not accept reports (timeout)");
    case Io::Gone: return fail(Failure::Gone, "device is gone");
    }
    return false;
}

std::optional<Reply> Client::await(Command command, std::uint8_t seq, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole wait, so skipped replies do not extend it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (cancelled_) {
            fail(Failure::Cancelled, "cancelled");
            return std::nullopt;
        }
        // Rounds down, so less than a millisecond left already counts as a timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            fail(Failure::Timeout, "device stopped answering (no reply in " + std::to_string(timeoutMs) + " ms)");
            return std::nullopt;
        }
        proto::Report raw;
        // Waiting in slices lets the loop notice cancel(): a 300 ms wait is cut into pieces of at
        // most 50 ms, and a slice that brings nothing just goes round to check the flag and the
        // deadline again.
        Io io = transport_->receive(raw, static_cast<int>(std::min<long long>(left, kSliceMs)));
        if (io == Io::Timeout) continue;
        if (io == Io::Gone) {
            fail(Failure::Gone, "device is gone");
            return std::nullopt;
        }
        auto reply = proto::decodeReply(raw);
        if (!reply) {
            fail(Failure::Garbled, "garbled reply from device");
            return std::nullopt;
        }
        // The device refuses a data report with a reply of its own.
        if (reply->command == Command::Data && command == Command::Program) return reply;
        // Anything else is dropped. If the handshake's request 1 times out and request 2 is sent,
        // a late answer to 1 is passed over here instead of being taken for the answer to 2.
        if (reply->command == command && reply->seq == seq) return reply;
    }
}

bool Client::follow(Command command, std::uint8_t seq, const Progress &progress) {
    for (;;) {
        // Each reply starts a fresh timeout, so the operation may take as long as it needs while
        // the device keeps reporting.
        auto reply = await(command, seq, device::kReplyTimeoutMs);
        if (!reply) return false;
        if (reply->status == Status::Progress) {
            if (progress && reply->total() > 0) progress(reply->done(), reply->total());
            continue;
        }
        return reply->status == Status::Ok ? true : failStatus(*reply);
    }
}

bool Client::handshake(proto::DeviceInfo &info) {
    // Only a missing reply is retried, each time with a new sequence number; a failed send or a
    // garbled reply ends the handshake at once. With three tries of 300 ms, a silent device costs
    // about 900 ms of waiting for replies. info is written only on success.
    for (int attempt = 0; attempt < kHandshakeTries; ++attempt) {
        std::uint8_t seq = nextSeq();
        if (!send(proto::makeInfo(seq))) return false;
        auto reply = await(Command::Info, seq, kHandshakeTimeoutMs);
        if (!reply) {
            if (failure_ == Failure::Timeout) continue;
            return false;
        }
        if (reply->status != Status::Ok) return failStatus(*reply);
        info = reply->info();
        return true;
    }
    return false;
}

bool Client::erase(std::uint16_t firstPage, std::uint16_t pageCount, const Progress &progress) {
    std::uint8_t seq = nextSeq();
    return send(proto::makeErase(seq, firstPage, pageCount)) && follow(Command::Erase, seq, progress);
}

bool Client::verify(std::uint16_t firstPage, std::uint16_t pageCount, std::uint32_t expectedCrc,
                     const Progress &progress) {
    std::uint8_t seq = nextSeq();
    if (!send(proto::makeVerify(seq, firstPage, pageCount, expectedCrc))) return false;
    if (follow(Command::Verify, seq, progress)) return true;
    // failStatus() has already put the device's CRC in the text; the expected one is appended so
    // that both can be compared.
    if (failure_ == Failure::Refused && refusal_ == Status::VerifyMismatch)
        error_ += ", image CRC " + hexText(expectedCrc);
    return false;
}

bool Client::verifySha(std::uint16_t firstPage, std::uint16_t pageCount, const Sha256 &expected,
                        const proto::HeldVersion &version, const Progress &progress) {
    std::uint8_t seq = nextSeq();
    if (!send(proto::makeVerifySha(seq, firstPage, pageCount, expected, version))) return false;
    // Loops here rather than through follow(), because a mismatch needs the final reply itself for
    // the hash it carries.
    for (;;) {
        auto reply = await(Command::Verify, seq, device::kReplyTimeoutMs);
        if (!reply) return false;
        if (reply->status == Status::Progress) {
            if (progress && reply->total() > 0) progress(reply->done(), reply->total());
            continue;
        }
        if (reply->status == Status::Ok) return true;
        // Called first for the failure kind; on a mismatch only the text is then replaced.
        failStatus(*reply);
        if (reply->status == Status::VerifyMismatch)
            // The device hashes the pages asked for, the image padded with
            // erased bytes: the region's SHA-256, not the image's alone.
            error_ = "device reported verify mismatch (region SHA-256 on the device " + hex(reply->sha256()) +
                     ", of the image padded with erased bytes " + hex(expected) + ")";
        return false;
    }
}

bool Client::program(std::uint32_t address, std::span<const std::uint8_t> data, const Progress &progress) {
    const std::uint8_t seq = nextSeq();
    const auto length = static_cast<std::uint32_t>(data.size());
    if (!send(proto::makeProgram(seq, address, length))) return false;
    auto ready = await(Command::Program, seq, device::kReplyTimeoutMs);
    // A refused request returns without abort(). With no answer at all the device may still have
    // opened the session, so that case goes on to the abort below.
    if (ready && ready->status != Status::Ok) return failStatus(*ready);
    if (ready && stream(seq, data, progress)) return true;
    abort();  // the device must not keep a session nobody finishes
    return false;
}

bool Client::stream(std::uint8_t seq, std::span<const std::uint8_t> data, const Progress &progress) {
    const auto length = static_cast<std::uint32_t>(data.size());
    // Counts whole pages, a remainder being dropped; the device's closing count must equal this.
    const unsigned totalPages = length / device::kPageSize;
    // Enough to cover the link's latency: a link of long round trips
    // (WebHID's) would otherwise move at its round trip's pace.
    const std::uint32_t window =
        std::max<std::uint32_t>(kProgramWindowPages * device::kPageSize,
                                transport_->reportsInFlight() * static_cast<std::uint32_t>(proto::kDataPayload));
    std::uint32_t sent = 0;
    unsigned acked = 0;
    for (;;) {
        // The difference is what has been sent but not acknowledged. With a window of 8 pages, the
        // loop sends 8 and stops; an acknowledgement of page 1 makes room for one more.
        while (sent < length && sent - acked * device::kPageSize < window) {
            auto chunk = data.subspan(sent, std::min<std::size_t>(proto::kDataPayload, length - sent));
            // The report carries the low 16 bits of the offset, so offset 65536 goes out as 0.
            // Each data report has its own sequence number, while acknowledgements come under the
            // program request's.
            if (!send(proto::makeData(nextSeq(), static_cast<std::uint16_t>(sent), chunk))) return false;
            sent += static_cast<std::uint32_t>(chunk.size());
        }
        auto reply = await(Command::Program, seq, device::kReplyTimeoutMs);
        if (!reply) return false;
        if (reply->command == Command::Data) return failStatus(*reply);
        if (reply->status == Status::Ok) {
            // Recorded as a refusal though the status was Ok, so errorCode() gives
            // ISP_ERR_REFUSED.
            if (reply->done() != totalPages) return fail(Failure::Refused, "device ended programming early");
            return true;
        }
        if (reply->status != Status::Progress) return failStatus(*reply);
        // Acknowledgements are cumulative, and a lower count never moves the window back.
        acked = std::max<unsigned>(acked, reply->done());
        if (progress) progress(acked, totalPages);
    }
}

bool Client::start(std::uint8_t target) {
    std::uint8_t seq = nextSeq();
    return request(proto::makeStart(seq, target), Command::Start, seq);
}

bool Client::go() {
    std::uint8_t seq = nextSeq();
    return request(proto::makeGo(seq), Command::Go, seq);
}

// Suits requests with one final answer: a Progress status would count as a failure here, unlike in
// follow().
bool Client::request(const proto::Report &report, Command command, std::uint8_t seq) {
    if (!send(report)) return false;
    auto reply = await(command, seq, device::kReplyTimeoutMs);
    if (!reply) return false;
    return reply->status == Status::Ok ? true : failStatus(*reply);
}

// Bypasses send() and ignores the result, so the error that led here stays recorded. It does not
// wait for a reply, and it still goes out after cancel().
void Client::abort() {
    // Best effort: the device may already be gone.
    transport_->send(proto::makeAbort(nextSeq()), kSliceMs);
}

}  // namespace isp
