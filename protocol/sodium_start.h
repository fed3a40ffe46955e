#pragma once
// libsodium, started once for the process: every part that uses it (SHA-256
// here, the keys and signatures of trust/) calls this first. sodium_init()
// picks the fastest implementation of each primitive for this processor and
// seeds its random source.
namespace isp {

void startSodium();

}  // namespace isp
