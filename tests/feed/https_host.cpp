/*
 * Runs a Python HTTPS server as a child process for as long as the object lives, taking its port
 * and CA file from a work folder that is removed once the process has ended.
 */
#include "https_host.h"

#include <csignal>
#include <filesystem>

#include "test_feed.h"

namespace feedtest {

HttpsHost::HttpsHost(const std::string &root) : work_(temporaryFolder("https")) {
    server_ = std::make_unique<testsupport::ToolProcess>("/usr/bin/python3",
                                                         std::vector<std::string>{CORVANE_HTTPS_SERVER, root, work_});
    // Without "serving" the port stays 0, which running() reports as not started.
    if (server_->awaitOutput("serving")) port_ = std::stoi(readFile(work_ + "/port"));
}

HttpsHost::~HttpsHost() {
    server_->signal(SIGTERM);
    server_->finish();
    std::filesystem::remove_all(work_);
}

std::string HttpsHost::url() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string HttpsHost::caFile() const { return work_ + "/ca.pem"; }

}  // namespace feedtest
