/*
 * Sets up a throwaway PostgreSQL server in steps: find the binaries, make a folder, choose an
 * account, perhaps take a port, then initdb and start. The first step that fails leaves its reason
 * in skip_ and ends the constructor normally, so the destructor still clears up. Server programs
 * go through run(), whose kept output completes the skip messages.
 */
#include "pg_cluster.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "tool_process.h"

namespace testsupport {
namespace fs = std::filesystem;

namespace {

// The newest server Debian installed: /usr/lib/postgresql/N/bin.
std::string serverBin() {
    std::string best;
    int bestVersion = -1;
    std::error_code ec;
    // With ec, a missing folder gives an empty loop instead of an exception, and the result stays
    // "".
    for (const auto &e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        // Compared as numbers: 16 beats 9, which a comparison of names would get wrong.
        const int v = std::atoi(e.path().filename().c_str());
        if (v > bestVersion && fs::exists(e.path() / "bin" / "pg_ctl")) {
            bestVersion = v;
            best = (e.path() / "bin").string();
        }
    }
    return best;
}

std::string runuser() {
    for (const char *p : {"/usr/sbin/runuser", "/sbin/runuser"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

// A port of 127.0.0.1 free at this moment, as the kernel hands one out.
int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    int port = 0;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &size) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) ::close(s);
    return port;
}

}  // namespace

PgCluster::PgCluster(Listen listen) {
    bin_ = serverBin();
    if (bin_.empty()) {
        skip_ = "no PostgreSQL server installed (/usr/lib/postgresql/N/bin/pg_ctl; scripts/setup.sh test installs it)";
        return;
    }
    char pattern[] = "/tmp/corvane-pg-XXXXXX";
    if (!::mkdtemp(pattern)) {
        skip_ = "mkdtemp failed";
        return;
    }
    // Set only once the folder exists: the destructor takes an empty dir_ to mean nothing to
    // remove.
    dir_ = pattern;
    if (::geteuid() == 0) {
        const passwd *nobody = ::getpwnam("nobody");
        if (!nobody || runuser().empty()) {
            skip_ = "run as root, and no user nobody or no runuser to start PostgreSQL as (it refuses root)";
            return;
        }
        user_ = "nobody";
        // mkdtemp makes the folder for its owner alone, so nobody could not enter it before this.
        if (::chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
            skip_ = "cannot give " + dir_ + " to nobody";
            return;
        }
    } else {
        const passwd *me = ::getpwuid(::geteuid());
        user_ = me ? me->pw_name : "postgres";
    }
    // For a socket cluster port_ stays 0, which start() and url() read as no TCP.
    if (listen == Listen::Loopback && (port_ = freePort()) == 0) {
        skip_ = "no free port on 127.0.0.1";
        return;
    }
    // With trust no password is asked for, so url() carries none.
    if (!run("initdb", {"-D", dir_ + "/data", "-A", "trust", "-U", user_, "-E", "UTF8", "--locale=C", "--no-sync"})) {
        skip_ = "initdb failed: " + last_;
        return;
    }
    if (!start()) skip_ = "the server did not start: " + last_;
}

PgCluster::~PgCluster() {
    if (dir_.empty()) return;
    // The pid file is there while the server runs; after stop() there is nothing left to stop.
    if (fs::exists(dir_ + "/data/postmaster.pid"))
        run("pg_ctl", {"-D", dir_ + "/data", "-m", "immediate", "-w", "stop"});
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

bool PgCluster::run(const std::string &program, const std::vector<std::string> &args) {
    std::vector<std::string> all = args;
    std::string path = bin_ + "/" + program;
    if (::geteuid() == 0) {
        // In the cluster's folder: the test's own may be closed to nobody
        // (a checkout under /root).
        all.insert(all.begin(), {"-u", user_, "--", "env", "--chdir=" + dir_, path});
        path = runuser();
    }
    const auto r = runTool(path, all, 120000);
    last_ = r.out + r.err;
    return r.status == 0;
}

bool PgCluster::start() {
    // The socket in the folder, and TCP only on the loopback address when asked.
    const std::string tcp = port_ ? " -h 127.0.0.1 -p " + std::to_string(port_) : " -h ''";
    // The log file also keeps the server off the pipes it would inherit from pg_ctl: runTool reads
    // until they close.
    return run("pg_ctl", {"-D", dir_ + "/data", "-l", dir_ + "/server.log", "-o", "-k " + dir_ + tcp, "-w", "start"});
}

// Unlike the destructor's immediate stop, fast shuts down cleanly, so start() can bring the same
// data up again.
bool PgCluster::stop() { return run("pg_ctl", {"-D", dir_ + "/data", "-m", "fast", "-w", "stop"}); }

std::string PgCluster::url() const {
    if (port_) return "postgresql://" + user_ + "@127.0.0.1:" + std::to_string(port_) + "/postgres";
    // A host that begins with a slash is the socket's folder to libpq.
    return "postgresql:///postgres?host=" + dir_ + "&user=" + user_;
}

}  // namespace testsupport
