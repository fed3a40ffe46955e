#pragma once
// Each target is built twice: as a libFuzzer program (FUZZ_ENTRY is
// LLVMFuzzerTestOneInput) and into the replay test, under its own name.
#include <cstddef>
#include <cstdint>

#ifndef FUZZ_ENTRY
#error "FUZZ_ENTRY names the entry point"
#endif

extern "C" int FUZZ_ENTRY(const std::uint8_t *data, std::size_t size);

// A check the fuzzer must never see fail: stops the run with a finding.
#define FUZZ_CHECK(condition)               \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (0)
