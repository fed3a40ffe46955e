#pragma once
// A real PostgreSQL server of the test's own (Debian's postgresql): a
// cluster made with initdb in a temporary folder, listening on a Unix
// socket in that folder (and, when asked, on a free port of the loopback
// address), stopped and removed at the end. Run as root, the server runs as
// the user nobody (PostgreSQL refuses root).
#include <string>
#include <vector>

namespace testsupport {

class PgCluster {
public:
    enum class Listen { Socket, Loopback };
    explicit PgCluster(Listen listen = Listen::Socket);  // initdb and start; skipReason() says why not
    ~PgCluster();
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;

    // Why no server could be had ("" when it runs): the test skips with it.
    const std::string &skipReason() const { return skip_; }
    bool start();  // true once it accepts connections (pg_ctl -w)
    bool stop();   // true once it has stopped
    // The URL of its database, as the server's superuser: over the socket,
    // or over TCP to 127.0.0.1 for a cluster that listens there.
    std::string url() const;
    const std::string &folder() const { return dir_; }

private:
    // Runs a server program (as nobody when we are root); its output on failure.
    bool run(const std::string &program, const std::vector<std::string> &args);

    std::string bin_, dir_, user_, skip_, last_;
    int port_ = 0;  // on 127.0.0.1; 0: the socket only
};

}  // namespace testsupport
