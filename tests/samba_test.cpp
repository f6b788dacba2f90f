// A real smbd on 127.0.0.1, started and stopped by the test with a private
// smb.conf on an unprivileged port: what an OS/2 client sets on a share
// (setmode +rh, through smbclient) reaches the packed file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/testutil.h"

namespace {

using cvtest::TempDir;

// Goes into smb.conf, the probe and the smbclient command line alike. Being fixed, it lets only
// one such server run on a host at a time; a second finds it taken and its test is skipped.
constexpr int kPort = 44445;

// Tells by a TCP connect to loopback whether something is listening, without knowing what. The
// constructor asks twice: before the start, when true means another program holds the port, and
// after it, when true means smbd is ready.
bool port_open() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return open;
}

// smbd in the foreground (in a process group of its own, which it ends
// whole when it stops) on 127.0.0.1:44445, serving `share` of the folder
// as Samba serves OS/2 clients: EAs, DOS attributes kept in user.DOSATTRIB,
// the mode left alone (map readonly = no, the default).
class Smbd {
  public:
    // Failures are not thrown but left as text in why_. The early returns come before pid_ is set,
    // so the destructor then has nothing to stop.
    explicit Smbd(const TempDir& dir) {
        const std::string d = dir.path();
        for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "share"})
            cvtest::sh("mkdir -p '" + d + "/" + sub + "'");
        conf_ = d + "/smb.conf";
        // Must be written before smbpasswd runs, since that takes the passdb location from it and
        // smbd later looks the user up in the same database.
        cvtest::write_text(conf_,
                           "[global]\n"
                           "  server role = standalone server\n"
                           "  smb ports = " +
                               std::to_string(kPort) +
                               "\n"
                               "  interfaces = 127.0.0.1\n"
                               "  bind interfaces only = yes\n"
                               "  private dir = " +
                               d +
                               "/private\n"
                               "  lock directory = " +
                               d +
                               "/lock\n"
                               "  state directory = " +
                               d +
                               "/state\n"
                               "  cache directory = " +
                               d +
                               "/cache\n"
                               "  pid directory = " +
                               d +
                               "/pid\n"
                               "  ncalrpc dir = " +
                               d +
                               "/ncalrpc\n"
                               "  passdb backend = tdbsam:" +
                               d +
                               "/private/passdb.tdb\n"
                               "  log file = " +
                               d +
                               "/log.%m\n"
                               "  load printers = no\n"
                               "  disable spoolss = yes\n"
                               "  printcap name = /dev/null\n"
                               "  ea support = yes\n"
                               "  store dos attributes = yes\n"
                               "  map readonly = no\n"
                               "[share]\n"
                               "  path = " +
                               d +
                               "/share\n"
                               "  read only = no\n");
        if (cvtest::sh("command -v smbd && command -v smbclient && command -v smbpasswd").status !=
            0) {
            why_ = "smbd, smbclient or smbpasswd is not installed (Debian's samba, smbclient)";
            return;
        }
        // Has to come before the start: with the port already held, the wait below would succeed
        // at once against the other program.
        if (port_open()) {
            why_ = "port " + std::to_string(kPort) + " is taken on 127.0.0.1";
            return;
        }
        // With -s the password is read from standard input, once and once more to confirm, hence
        // two lines. The account is the Unix user running the test, the same one client() logs in
        // as.
        const auto user =
            cvtest::sh("printf 'pw\\npw\\n' | smbpasswd -c '" + conf_ + "' -s -a $(id -un)");
        if (user.status != 0) {
            why_ = "smbpasswd could not add a user: " + user.out;
            return;
        }
        pid_ = cvtest::start_program("/usr/sbin/smbd", {"-F", "-s", conf_}, d,
                                     "/dev/null", d + "/smbd.out", d + "/smbd.err");
        // Polls up to 100 times with 50 ms between, so about 5 seconds at most, and stops as soon
        // as a connect succeeds.
        for (int i = 0; i < 100 && !port_open(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!port_open()) why_ = "smbd did not start: " + cvtest::read_text(d + "/smbd.err");
    }
    // Waits after the signal so that smbd is reaped and no longer using the folder when the
    // destructor returns.
    ~Smbd() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    // A copy would signal and wait for the same process a second time.
    Smbd(const Smbd&) = delete;
    Smbd& operator=(const Smbd&) = delete;

    const std::string& unavailable() const { return why_; }
    // smbclient's commands on the share, run in `cwd`.
    cvtest::ShellResult client(const std::string& cwd, const std::string& commands) const {
        // The commands stand inside single quotes, so they may hold semicolons but no single
        // quote. Error output is merged into out, which the test prints on failure.
        return cvtest::sh("cd '" + cwd + "' && smbclient //127.0.0.1/share -p " +
                          std::to_string(kPort) + " -U $(id -un)%pw -s '" + conf_ + "' -c '" +
                          commands + "' 2>&1");
    }

  private:
    std::string conf_, why_;
    // Stays -1 until a start; the destructor's guard matters because kill with -1 signals every
    // process the user may signal.
    pid_t pid_ = -1;
};

// Files given +rh and +s by a client are packed read-only, hidden and
// system: from the binary record smbd writes, the mode being left writable.
TEST(Samba, AttributesSetByAClientArePacked) {
    // Declared before smbd and so destroyed after it: the folder outlives the server.
    TempDir dir;
    Smbd smbd(dir);
    if (!smbd.unavailable().empty()) GTEST_SKIP() << "SKIPPED: " << smbd.unavailable();
    cvtest::write_text(dir / "rh.txt", "read-only and hidden\n");
    cvtest::write_text(dir / "s.txt", "system\n");
    // s.txt loses its archive bit first because its letters are compared whole below; for rh.txt
    // only the first two count.
    const auto put = smbd.client(dir.path(),
                                 "put rh.txt; put s.txt; setmode rh.txt +rh; "
                                 "setmode s.txt -a; setmode s.txt +s");
    ASSERT_EQ(put.status, 0) << put.out;
    const auto r = cvtest::run_cvpack({"create", "a.cvp", "share"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto l = cvtest::run_cvpack({"list", "--json", "a.cvp"}, dir.path());
    const auto doc = nlohmann::json::parse(l.out);
    std::map<std::string, std::string> letters;
    for (const auto& e : doc["entries"])
        letters[e["name"].get<std::string>()] = e["attr_letters"].get<std::string>();
    EXPECT_EQ(letters["share\\rh.txt"].substr(0, 2), "RH") << l.out;
    EXPECT_EQ(letters["share\\s.txt"], "--S--") << l.out;
}

}  // namespace
