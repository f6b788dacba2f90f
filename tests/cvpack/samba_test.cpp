// A real smbd on 127.0.0.1, started and stopped by the test with a private
// smb.conf on an unprivileged port (the lines README gives for a share):
// what an OS/2 client sets on a share (setmode +rh, through smbclient)
// reaches the packed file, and what extract --for-share makes is seen by a
// client as exactly what was packed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cv/fea2list.h"
#include "support/testutil.h"

namespace {

using cvtest::Bytes;
using cvtest::TempDir;

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool port_open(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(port);
    const bool open = connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return open;
}

// A port on 127.0.0.1 that no one listens on, as the kernel picks one: tests
// that run side by side (and other checkouts' runs) each get their own.
int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t n = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// smbd in the foreground (in a process group of its own, which it ends
// whole when it stops) on a free port of 127.0.0.1, serving `share` of the folder
// as Samba serves OS/2 clients: EAs, DOS attributes kept in user.DOSATTRIB,
// the mode left alone (map readonly = no, the default).
class Smbd {
  public:
    explicit Smbd(const TempDir& dir) {
        const std::string d = dir.path();
        for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "share"})
            cvtest::sh("mkdir -p '" + d + "/" + sub + "'");
        conf_ = d + "/smb.conf";
        port_ = free_port();
        cvtest::write_text(conf_,
                           "[global]\n"
                           "  server role = standalone server\n"
                           "  smb ports = " +
                               std::to_string(port_) +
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
                               "  read only = no\n"
                               "  veto files = /*:EAS/\n");
        if (cvtest::sh("command -v smbd && command -v smbclient && command -v smbpasswd").status !=
            0) {
            why_ = "smbd, smbclient or smbpasswd is not installed (Debian's samba, smbclient)";
            return;
        }
        if (port_ < 0) {
            why_ = "no port on 127.0.0.1 is free";
            return;
        }
        const auto user =
            cvtest::sh("printf 'pw\\npw\\n' | smbpasswd -c '" + conf_ + "' -s -a $(id -un)");
        if (user.status != 0) {
            why_ = "smbpasswd could not add a user: " + user.out;
            return;
        }
        pid_ = cvtest::start_program("/usr/sbin/smbd", {"-F", "-s", conf_}, d, "/dev/null",
                                     d + "/smbd.out", d + "/smbd.err");
        // Listening, and still running: the port is ours, not one another
        // process took meanwhile (smbd ends when it cannot have it).
        const auto running = [&] { return waitpid(pid_, nullptr, WNOHANG) == 0; };
        for (int i = 0; i < 100 && running() && !port_open(port_); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!running()) {
            pid_ = -1;
            why_ = "smbd ended: " + cvtest::read_text(d + "/smbd.err");
        } else if (!port_open(port_)) {
            why_ = "smbd did not start: " + cvtest::read_text(d + "/smbd.err");
        }
    }
    ~Smbd() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Smbd(const Smbd&) = delete;
    Smbd& operator=(const Smbd&) = delete;

    const std::string& unavailable() const { return why_; }
    // smbclient's commands on the share, run in `cwd`.
    cvtest::ShellResult client(const std::string& cwd, const std::string& commands) const {
        return cvtest::sh("cd '" + cwd + "' && smbclient //127.0.0.1/share -p " +
                          std::to_string(port_) + " -U $(id -un)%pw -s '" + conf_ + "' -c '" +
                          commands + "' 2>&1");
    }

  private:
    std::string conf_, why_;
    int port_ = -1;
    pid_t pid_ = -1;
};

// Files given +rh and +s by a client are packed read-only, hidden and
// system: from the binary record smbd writes, the mode being left writable.
TEST(Samba, AttributesSetByAClientArePacked) {
    TempDir dir;
    Smbd smbd(dir);
    if (!smbd.unavailable().empty()) GTEST_SKIP() << "SKIPPED: " << smbd.unavailable();
    cvtest::write_text(dir / "rh.txt", "read-only and hidden\n");
    cvtest::write_text(dir / "s.txt", "system\n");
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

// The EAs smbclient's geteas shows, name to value: each "NAME (FLAGS) ="
// followed by a hex dump, "[0000] 00 01 ... 07   08 ... 0F   ascii".
std::map<std::string, Bytes> eas_seen(const std::string& geteas) {
    std::map<std::string, Bytes> eas;
    Bytes* value = nullptr;
    std::istringstream in(geteas);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 4 && line.compare(line.size() - 2, 2, " =") == 0 &&
            line.rfind(" (") != std::string::npos) {
            value = &eas[line.substr(0, line.rfind(" ("))];
            continue;
        }
        if (value == nullptr || line.rfind("[", 0) != 0 || line.size() < 9) continue;
        for (std::size_t k = 0; k < 16; k++) {
            const std::size_t at = 7 + 3 * k + (k >= 8 ? 2 : 0);
            if (at + 2 > line.size() || !std::isxdigit(static_cast<unsigned char>(line[at])) ||
                !std::isxdigit(static_cast<unsigned char>(line[at + 1])))
                break;
            value->push_back(static_cast<std::uint8_t>(std::stoi(line.substr(at, 2), nullptr, 16)));
        }
    }
    return eas;
}

// extract --for-share into the share's folder: a client sees on each entry
// the packed EAs and nothing else (no flag record, no stored name, no
// sidecar in the folder's listing), and the attribute word as the file's
// attributes; without the option the records are there for it to see.
TEST(Samba, ExtractedForAShareShowsOnlyThePackedEas) {
    TempDir dir;
    Smbd smbd(dir);
    if (!smbd.unavailable().empty()) GTEST_SKIP() << "SKIPPED: " << smbd.unavailable();
    const Bytes folder_name = cv::ea_ascii_value("Documents");
    const Bytes file_name = cv::ea_ascii_value("Read me");
    const Bytes key = cv::ea_binary_value(Bytes{1, 2, 3});
    const Bytes comments = cv::ea_ascii_value("first\r\nsecond");
    const Bytes kept = cv::ea_ascii_value("kept");
    // No file system takes this name: "user." and 251 bytes is past 255.
    const std::string refused(251, 'N');
    cvtest::write_file(
        dir / "a.cvp",
        cvtest::build_packed_file(
            {{.meta = {.name = "DOCS",
                       .is_directory = true,
                       .eas = {{.name = ".LONGNAME", .value = folder_name}}}},
             {.meta = {.name = "DOCS\\README.TXT",
                       .fattr = 0x23,
                       .eas = {{.name = ".LONGNAME", .value = file_name},
                               {.flags = 0x80, .name = "APP.KEY", .value = key},
                               {.name = ".COMMENTS", .value = comments}}},
              .data = cvtest::to_bytes("hello\n")},
             {.meta = {.name = "BIG.BIN",
                       .eas = {{.name = refused, .value = kept}, {.name = "KEPT", .value = kept}}},
              .data = {1, 2, 3}}}));

    const auto x = cvtest::run_cvpack(
        {"extract", "--for-share", "--longnames", "--ea-sidecar", "-d", "share", "a.cvp"},
        dir.path());
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_NE(x.err.find("the flag byte 0x80 of EA APP.KEY is not kept"), std::string::npos)
        << x.err;
    std::vector<std::string> parts;
    for (const char* command : {"geteas Documents", "geteas \"Documents\\Read me\"",
                                "geteas BIG.BIN", "allinfo \"Documents\\Read me\"", "ls"}) {
        const auto r = smbd.client(dir.path(), command);
        ASSERT_EQ(r.status, 0) << command << ": " << r.out;
        parts.push_back(r.out);
    }
    EXPECT_EQ(eas_seen(parts[0]), (std::map<std::string, Bytes>{{".LONGNAME", folder_name}}))
        << parts[0];
    EXPECT_EQ(eas_seen(parts[1]),
              (std::map<std::string, Bytes>{
                  {".LONGNAME", file_name}, {"APP.KEY", key}, {".COMMENTS", comments}}))
        << parts[1];
    EXPECT_EQ(eas_seen(parts[2]), (std::map<std::string, Bytes>{{"KEPT", kept}})) << parts[2];
    // The word from user.DOSATTRIB (read-only, hidden, archived), which
    // itself is no EA above.
    EXPECT_NE(parts[3].find("attributes: RHA (23)"), std::string::npos) << parts[3];
    // The sidecar stands beside BIG.BIN, and the share does not list it.
    EXPECT_TRUE(cvtest::read_file(dir / "share/BIG.BIN:EAS").size() > 0);
    std::vector<std::string> listed;
    std::istringstream ls(parts[4]);
    for (std::string line; std::getline(ls, line);)
        if (line.rfind("  ", 0) == 0) listed.push_back(line.substr(2, line.find("  ", 2) - 2));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "BIG.BIN", "Documents"})) << parts[4];

    // Extracted as for any folder, the records show up on the share.
    const auto plain = cvtest::run_cvpack(
        {"extract", "--longnames", "--xdg", "-d", "share/plain", "a.cvp"}, dir.path());
    ASSERT_EQ(plain.status, 4) << plain.err;  // the long EA name is refused
    const auto folder = smbd.client(dir.path(), "geteas plain\\Documents");
    const auto file = smbd.client(dir.path(), "geteas \"plain\\Documents\\Read me\"");
    EXPECT_EQ(eas_seen(folder.out).count("cvunpack.name"), 1u) << folder.out;
    const auto file_eas = eas_seen(file.out);
    EXPECT_EQ(file_eas.count("cvunpack.eaflags"), 1u) << file.out;
    EXPECT_EQ(file_eas.count("cvunpack.name"), 1u) << file.out;
    EXPECT_EQ(file_eas.count("xdg.comment"), 1u) << file.out;
}

}  // namespace
