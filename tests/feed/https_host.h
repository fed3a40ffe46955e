#pragma once
// A real HTTPS host on 127.0.0.1 for the feed's tests: python3's
// http.server wrapped in TLS, with a certificate from a CA of its own
// (https_server.py), serving a folder; stopped when this goes.
#include <memory>
#include <string>

#include "tool_process.h"

namespace feedtest {

class HttpsHost {
public:
    explicit HttpsHost(const std::string &root);
    ~HttpsHost();
    bool running() const { return port_ > 0; }
    std::string url() const;     // https://127.0.0.1:PORT
    std::string caFile() const;  // the CA its certificate is signed by

private:
    std::string work_;
    std::unique_ptr<testsupport::ToolProcess> server_;
    int port_ = 0;
};

}  // namespace feedtest
