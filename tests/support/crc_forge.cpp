#include "crc_forge.h"

#include <utility>

#include "protocol/crc32.h"

namespace testsupport {

void forgeCrc(std::vector<std::uint8_t> &bytes, std::size_t at, std::uint32_t crc) {
    auto flip = [&](int bit) { bytes[at + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8)); };
    const std::uint32_t now = isp::crc32(bytes);
    // What each of the 32 bits does to the CRC, and which bits make up each row.
    std::uint32_t rows[32], picks[32];
    for (int bit = 0; bit < 32; ++bit) {
        flip(bit);
        rows[bit] = isp::crc32(bytes) ^ now;
        flip(bit);
        picks[bit] = 1u << bit;
    }
    // Gaussian elimination over GF(2) for the bits that turn `now` into `crc`.
    std::uint32_t target = now ^ crc, chosen = 0;
    for (int col = 31, row = 0; col >= 0; --col) {
        int pivot = row;
        while (pivot < 32 && !(rows[pivot] >> col & 1)) ++pivot;
        if (pivot == 32) continue;
        std::swap(rows[pivot], rows[row]);
        std::swap(picks[pivot], picks[row]);
        for (int r = 0; r < 32; ++r)
            if (r != row && (rows[r] >> col & 1)) rows[r] ^= rows[row], picks[r] ^= picks[row];
        if (target >> col & 1) target ^= rows[row], chosen ^= picks[row];
        ++row;
    }
    for (int bit = 0; bit < 32; ++bit)
        if (chosen >> bit & 1) flip(bit);
}

}  // namespace testsupport
