#pragma once
// corvane-mtp's commands that make and read one firmware file (pack, sign,
// info) or a key pair (keygen), a file each; keys, key-package and feed have
// headers of their own. Each returns the command's exit status.
#include <cstdio>
#include <string>

#include "program/command_line.h"
#include "trust/ed25519.h"
#include "trust/key_file.h"

namespace tools::mtp {

enum Exit { kOk = 0, kRefused = 1 };

// The program's definition (main.cpp), for the usage errors of its commands.
extern const program::cmdline::Program kMtp;

struct Settings {
    bool quiet = false, verbose = false, json = false;
};

// Says why on stderr; kRefused.
inline int refuse(const std::string &why) {
    std::fprintf(stderr, "corvane-mtp: %s\n", why.c_str());
    return kRefused;
}

inline std::string keyIdOf(const isp::ed25519::PublicKey &key) {
    return isp::keys::keyIdText(isp::ed25519::keyId(key));
}

int pack(const program::cmdline::Parsed &args, const Settings &settings);
int sign(const program::cmdline::Parsed &args, const Settings &settings);
int info(const program::cmdline::Parsed &args, const Settings &settings);
int keygen(const program::cmdline::Parsed &args, const Settings &settings);

}  // namespace tools::mtp
