// Whole runs of cvunpack and cvpack against the programs people unpack and
// pack with, on data every Debian machine has: one big file (compressed, and
// with every chunk stored), a copy of the system's C headers as a tree of
// small files (without EAs and with two per entry), 100,000 small files in
// 1,000 folders, on disk and on tmpfs; cvpack's default threads against one;
// test against extract; create against the compressors; the system calls
// each entry costs, peak memory, and the cost per entry from 1,000 to
// 100,000 entries.  Every output folder is emptied and the file system
// synced before each timed run, untimed, so that no run pays for the one
// before it.
#include "programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "corpus.h"
#include "cv/archive.h"
#include "harness.h"
#include "support/salvage_corpus.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

constexpr int BIG_ROUNDS = 11;
constexpr int TREE_ROUNDS = 7;
constexpr int SCALE_ROUNDS = 3;
constexpr std::size_t BIG_HALF = 25u << 20;  // text, then programs: 50 MiB in all
constexpr std::size_t PROGRAM_FILE_CAP = 512u << 10;
constexpr int THREADS = 4;

// The bars set for each comparison: ours / peer time at most this.
constexpr double BAR_STORED = 1.2;        // against cat F > G
constexpr double BAR_TREE_TAR = 1.0;      // against tar -xf
constexpr double BAR_EAS_TAR = 0.8;       // against tar --xattrs -xf, two EAs an entry
constexpr double BAR_FASTER = 1.0;        // against tools that decompress too
constexpr double BAR_THREADS_ZSTD = 0.5;  // cvpack -j 4 against zstd -dc
constexpr double BAR_DEFAULT_J1 = 1.0;    // cvpack extract's default threads against -j 1
constexpr double BAR_TEST_EXTRACT = 1.1;  // cvpack test -j 1 against extract -j 1 -p
constexpr double BAR_TEST_UNZIP = 1.0;    // cvpack test -j 1 against unzip -t
constexpr double BAR_CREATE = 1.0;        // cvpack create against zstd and pigz
constexpr double BAR_CALLS = 5;           // system calls per file entry
constexpr double BAR_FLAT = 2.0;          // cost per entry at 100,000 against 1,000
constexpr double BAR_UNPACK_MB = 8, BAR_EXTRACT_J4_MB = 16, BAR_LIST_MB = 16;
constexpr double BAR_SALVAGE_TIME = 1.1;    // --salvage of a sound archive against without
constexpr double BAR_SALVAGE_MISSED = 1.0;  // % of untouched files not back byte for byte
constexpr double BAR_SALVAGE_LINEAR = 1.5;  // time per MB of garbage past 8 MB against in them
constexpr int SALVAGE_PER_KIND = 32;
// The Python module: reading a big member against cvpack extract -p -j 1;
// four threads on four archives against one thread (at least 2.5 times as
// fast); memory beyond the interpreter's for a member read in pieces.
constexpr double BAR_PY_READ = 1.25, BAR_PY_THREADS = 1 / 2.5, BAR_PY_STREAM_MB = 16;

// A folder of its own beneath `base`, removed with everything in it at the end.
class Scratch {
  public:
    explicit Scratch(const std::string& base) {
        std::string tmpl = base + "/cvbench-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) fail("cannot make a folder in " + base);
        path_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// An empty folder at `path`, with nothing of earlier runs left to write back.
void fresh_folder(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::create_directories(path);
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}

std::function<void()> emptied(const std::string& path) {
    return [path] { fresh_folder(path); };
}

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f) fail("cannot write " + path);
}

// Runs a set-up command, which must succeed.
void must_run(const Command& c) {
    const int status = run_once(c);
    if (status != 0) {
        std::string line;
        for (const auto& a : c.argv) line += a + " ";
        fail("set-up command failed (status " + std::to_string(status) + "): " + line);
    }
}

std::string mb(std::uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return buf;
}

std::uint64_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// --- one big file ------------------------------------------------------------------------

struct BigFile {
    std::string source;   // the file itself, in a folder of its own
    std::string packed;   // cvpack create (default level)
    std::string stored;   // cvpack create -0
    std::string gz, zst;  // gzip -6, zstd -3 of the same file
    std::size_t size = 0;
    std::string from;
};

BigFile make_big_file(const Scratch& disk) {
    BigFile b;
    const Corpus text = build_corpus("text", {{"/usr/include", ".h"}}, BIG_HALF, BIG_HALF);
    const Corpus programs =
        build_corpus("programs", {{"/usr/bin", ""}}, PROGRAM_FILE_CAP, BIG_HALF);
    Bytes data = text.data;
    data.insert(data.end(), programs.data.begin(), programs.data.end());
    b.size = data.size();
    b.from = text.from + ", then " + programs.from;
    fs::create_directories(disk / "big");
    b.source = disk / "big/big.dat";
    write_file(b.source, data);
    b.packed = disk / "big.cvp";
    b.stored = disk / "big-stored.cvp";
    b.gz = disk / "big.dat.gz";
    b.zst = disk / "big.dat.zst";
    must_run({{"cvpack", "create", "-q", b.packed, "big.dat"}, "", "", disk / "big"});
    must_run({{"cvpack", "create", "-q", "-0", b.stored, "big.dat"}, "", "", disk / "big"});
    must_run({{"gzip", "-6", "-c", b.source}, "", b.gz, ""});
    must_run({{"zstd", "-q", "-3", "-c", b.source}, "", b.zst, ""});
    return b;
}

void bench_big_file(const Programs& p, const BigFile& b, const Scratch& disk) {
    std::printf(
        "\nOne big file, %zu bytes (%s); packed %s, stored %s, gzip -6 %s, zstd -3 %s; on "
        "disk\n",
        b.size, b.from.c_str(), mb(file_size(b.packed)).c_str(), mb(file_size(b.stored)).c_str(),
        mb(file_size(b.gz)).c_str(), mb(file_size(b.zst)).c_str());
    const std::string out = disk / "out";
    const std::string to = out + "/big.dat";
    const auto prep = emptied(out);
    const std::string j = std::to_string(THREADS);
    std::vector<Task> tasks = {
        command_task("cvunpack", {{p.cvunpack, b.packed}, "", "/dev/null", out}, prep),
        command_task("cvpack extract -j 1",
                     {{p.cvpack, "extract", "-q", "-j", "1", "-d", out, b.packed}}, prep),
        command_task("cvpack extract -j " + j,
                     {{p.cvpack, "extract", "-q", "-j", j, "-d", out, b.packed}}, prep),
        command_task("cvpack test -j " + j,
                     {{p.cvpack, "test", "-q", "-j", j, b.packed}, "", "/dev/null"}),
        command_task("gzip -dc", {{"gzip", "-dc", b.gz}, "", to}, prep),
        command_task("libdeflate-gunzip -c", {{"libdeflate-gunzip", "-c", b.gz}, "", to}, prep),
        command_task("zstd -dc", {{"zstd", "-q", "-dc", b.zst}, "", to}, prep),
        command_task("zstd -t", {{"zstd", "-q", "-t", b.zst}}),
        command_task("cvpack extract", {{p.cvpack, "extract", "-q", "-d", out, b.packed}}, prep),
        command_task("cvpack test -j 1",
                     {{p.cvpack, "test", "-q", "-j", "1", b.packed}, "", "/dev/null"}),
        command_task("cvpack extract -j 1 -p",
                     {{p.cvpack, "extract", "-q", "-j", "1", "-p", b.packed}, "", "/dev/null"}),
        command_task("cvpack extract -j " + j + " --salvage",
                     {{p.cvpack, "extract", "-q", "--salvage", "-j", j, "-d", out, b.packed}},
                     prep),
        command_task("cvpack test -j " + j + " --salvage",
                     {{p.cvpack, "test", "-q", "--salvage", "-j", j, b.packed}, "", "/dev/null"}),
    };
    const std::vector<double> t = median_seconds(tasks, BIG_ROUNDS);
    const std::string what = "big file";
    print_run_comparison(what, "cvunpack", t[0], "gzip -dc > F", t[4], BAR_FASTER);
    print_run_comparison(what, "cvunpack", t[0], "libdeflate-gunzip -c > F", t[5], BAR_FASTER);
    print_run_comparison(what, "cvunpack", t[0], "zstd -dc > F", t[6], 0);
    print_run_comparison(what, tasks[1].name, t[1], "zstd -dc > F", t[6], 0);
    print_run_comparison(what, tasks[2].name, t[2], "zstd -dc > F", t[6], BAR_THREADS_ZSTD);
    print_run_comparison(what, tasks[3].name, t[3], "zstd -t", t[7], 0);
    print_run_comparison(what, tasks[2].name, t[2], "cvunpack", t[0], 0);
    print_run_comparison(what, "cvpack extract", t[8], "cvpack extract -j 1", t[1], BAR_DEFAULT_J1);
    print_run_comparison(what, "cvpack test -j 1", t[9], "cvpack extract -j 1 -p", t[10],
                         BAR_TEST_EXTRACT);
    print_run_comparison(what, "extract --salvage", t[11], "extract -j " + j, t[2],
                         BAR_SALVAGE_TIME);
    print_run_comparison(what, "test --salvage", t[12], "test -j " + j, t[3], BAR_SALVAGE_TIME);
}

void bench_stored(const Programs& p, const BigFile& b, const std::string& where,
                  const std::string& folder) {
    Scratch s(folder);
    // Both the packed file and the file cat reads lie on the file system
    // measured, as the output does.
    const std::string packed = s / "big-stored.cvp", source = s / "big.dat";
    fs::copy_file(b.stored, packed);
    fs::copy_file(b.source, source);
    const std::string out = s / "out";
    const auto prep = emptied(out);
    std::vector<Task> tasks = {
        command_task("cvunpack", {{p.cvunpack, packed}, "", "/dev/null", out}, prep),
        command_task("cvpack extract", {{p.cvpack, "extract", "-q", "-d", out, packed}}, prep),
        command_task("cat F > G", {{"cat", source}, "", out + "/big.dat"}, prep),
        command_task("cvpack extract -j 1",
                     {{p.cvpack, "extract", "-q", "-j", "1", "-d", out, packed}}, prep),
        command_task("cvpack extract --salvage",
                     {{p.cvpack, "extract", "-q", "--salvage", "-d", out, packed}}, prep),
    };
    const std::vector<double> t = median_seconds(tasks, BIG_ROUNDS);
    const std::string what = "stored, " + where;
    print_run_comparison(what, "cvunpack", t[0], "cat F > G", t[2], BAR_STORED);
    print_run_comparison(what, "cvpack extract", t[1], "cat F > G", t[2], 0);
    print_run_comparison(what, "cvpack extract", t[1], "cvpack extract -j 1", t[3], BAR_DEFAULT_J1);
    print_run_comparison(what, "extract --salvage", t[4], "cvpack extract", t[1], BAR_SALVAGE_TIME);
}

// --- a tree of small files ---------------------------------------------------------------

struct Tree {
    std::string root;  // holds the folder `include`
    std::uint64_t files = 0, folders = 0, bytes = 0;
};

// A copy of /usr/include of regular files and folders only, leaving out what
// a packed file cannot hold as it is: links, names that another name of the
// same folder equals but for ASCII case (one name on OS/2), names with a
// byte outside printable ASCII, a backslash or a colon.
Tree copy_headers(const std::string& root) {
    Tree t;
    t.root = root;
    const fs::path from = "/usr/include", to = fs::path(root) / "include";
    fs::create_directories(to);
    std::set<std::string> folded;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(from, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path rel = fs::relative(it->path(), from);
        const std::string name = it->path().filename().string();
        std::string key = rel.string();
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const bool plain = std::all_of(name.begin(), name.end(), [](unsigned char c) {
            return c >= 0x20 && c < 0x7F && c != '\\' && c != ':';
        });
        const bool kind_ok = !it->is_symlink() && (it->is_directory() || it->is_regular_file());
        if (!kind_ok || !plain || !folded.insert(key).second) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory()) {
            fs::create_directory(to / rel);
            t.folders++;
        } else {
            fs::copy_file(it->path(), to / rel);
            t.files++;
            t.bytes += it->file_size();
        }
    }
    return t;
}

// Two EAs on every file and folder of the tree, as user attributes.
void give_two_eas(const std::string& root) {
    const std::string a = "cvbench: the first of two EAs", b = "and a second one, a little longer";
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string path = e.path().string();
        if (setxattr(path.c_str(), "user.CVBENCH.A", a.data(), a.size(), 0) != 0 ||
            setxattr(path.c_str(), "user.CVBENCH.B", b.data(), b.size(), 0) != 0)
            fail("cannot set user attributes on " + path + " (the bench needs them on " + root +
                 ")");
    }
}

struct TreeArchives {
    std::string cvp, tar, tgz, zip, sevenz;
};

TreeArchives pack_tree(const Tree& t, const Scratch& disk, const std::string& stem, bool eas) {
    TreeArchives a;
    a.cvp = disk / (stem + ".cvp");
    a.tar = disk / (stem + ".tar");
    must_run({{"cvpack", "create", "-q", a.cvp, "include"}, "", "", t.root});
    if (eas) {
        must_run({{"tar", "--xattrs", "-cf", a.tar, "include"}, "", "", t.root});
        return a;
    }
    a.tgz = disk / (stem + ".tar.gz");
    a.zip = disk / (stem + ".zip");
    a.sevenz = disk / (stem + ".7z");
    must_run({{"tar", "-cf", a.tar, "include"}, "", "", t.root});
    must_run({{"tar", "-czf", a.tgz, "include"}, "", "", t.root});
    must_run({{"zip", "-qr", a.zip, "include"}, "", "", t.root});
    must_run({{"7z", "a", "-bd", "-y", a.sevenz, "include"}, "", "/dev/null", t.root});
    return a;
}

// Copies the named files into a scratch folder on another file system, so
// that a run there reads its archive from the file system it writes to.
std::vector<std::string> copied_into(const Scratch& s, const std::vector<std::string>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) {
        out.push_back(s / fs::path(f).filename().string());
        fs::copy_file(f, out.back());
    }
    return out;
}

// The tree: cvunpack and cvpack against tar, the compressing unpackers and
// testers, and cvpack's default threads against one; on the file system of
// `folder`.
void bench_tree(const Programs& p, const Tree& t, const TreeArchives& archives,
                const std::string& where, const std::string& folder) {
    Scratch s(folder);
    const auto f =
        copied_into(s, {archives.cvp, archives.tar, archives.tgz, archives.zip, archives.sevenz});
    const std::string &cvp = f[0], &tar = f[1], &tgz = f[2], &zip = f[3], &sevenz = f[4];
    std::printf(
        "\nA tree of small files: /usr/include, %llu files and %llu folders, %s (links, "
        "names equal but for case and names a packed file cannot hold left out); "
        "packed %s, tar %s, tar.gz %s, zip %s, 7z %s; %s\n",
        static_cast<unsigned long long>(t.files), static_cast<unsigned long long>(t.folders),
        mb(t.bytes).c_str(), mb(file_size(cvp)).c_str(), mb(file_size(tar)).c_str(),
        mb(file_size(tgz)).c_str(), mb(file_size(zip)).c_str(), mb(file_size(sevenz)).c_str(),
        where.c_str());
    const std::string out = s / "out";
    const auto prep = emptied(out);
    std::vector<Task> tasks = {
        command_task("cvunpack", {{p.cvunpack, cvp}, "", "/dev/null", out}, prep),
        command_task("cvpack extract", {{p.cvpack, "extract", "-q", "-d", out, cvp}}, prep),
        command_task("tar -xf", {{"tar", "-xf", tar, "-C", out}}, prep),
        command_task("tar -xzf", {{"tar", "-xzf", tgz, "-C", out}}, prep),
        command_task("unzip -q", {{"unzip", "-q", zip, "-d", out}}, prep),
        command_task("bsdtar -xf (tar.gz)", {{"bsdtar", "-xf", tgz, "-C", out}}, prep),
        command_task("7z x", {{"7z", "x", "-y", "-bd", "-o" + out, sevenz}, "", "/dev/null"}, prep),
        command_task("cvpack extract -j 1",
                     {{p.cvpack, "extract", "-q", "-j", "1", "-d", out, cvp}}, prep),
        command_task("cvpack test -j 1",
                     {{p.cvpack, "test", "-q", "-j", "1", cvp}, "", "/dev/null"}),
        command_task("cvpack extract -j 1 -p",
                     {{p.cvpack, "extract", "-q", "-j", "1", "-p", cvp}, "", "/dev/null"}),
        command_task("unzip -tq", {{"unzip", "-tq", zip}, "", "/dev/null"}),
        command_task("cvpack extract --salvage",
                     {{p.cvpack, "extract", "-q", "--salvage", "-d", out, cvp}}, prep),
    };
    const std::vector<double> t2 = median_seconds(tasks, TREE_ROUNDS);
    const std::string what = "tree, " + where;
    print_run_comparison(what, "cvunpack", t2[0], "tar -xf (uncompressed)", t2[2], BAR_TREE_TAR);
    print_run_comparison(what, "cvpack extract", t2[1], "tar -xf (uncompressed)", t2[2],
                         BAR_TREE_TAR);
    print_run_comparison(what, "cvunpack", t2[0], "tar -xzf", t2[3], BAR_FASTER);
    print_run_comparison(what, "cvunpack", t2[0], "unzip -q", t2[4], BAR_FASTER);
    print_run_comparison(what, "cvunpack", t2[0], "bsdtar -xf (tar.gz)", t2[5], BAR_FASTER);
    print_run_comparison(what, "cvunpack", t2[0], "7z x", t2[6], BAR_FASTER);
    print_run_comparison(what, "cvpack extract", t2[1], "cvpack extract -j 1", t2[7],
                         BAR_DEFAULT_J1);
    print_run_comparison(what, "cvpack test -j 1", t2[8], "cvpack extract -j 1 -p", t2[9],
                         BAR_TEST_EXTRACT);
    print_run_comparison(what, "cvpack test -j 1", t2[8], "unzip -tq", t2[10], BAR_TEST_UNZIP);
    print_run_comparison(what, "extract --salvage", t2[11], "cvpack extract", t2[1],
                         BAR_SALVAGE_TIME);
}

void bench_tree_eas(const Programs& p, const TreeArchives& a, const Scratch& disk) {
    std::printf(
        "\nThe same tree with two EAs on every entry (user attributes); packed %s, tar "
        "--xattrs %s; on disk\n",
        mb(file_size(a.cvp)).c_str(), mb(file_size(a.tar)).c_str());
    const std::string out = disk / "out";
    const auto prep = emptied(out);
    std::vector<Task> tasks = {
        command_task("cvunpack", {{p.cvunpack, a.cvp}, "", "/dev/null", out}, prep),
        command_task("tar --xattrs -xf", {{"tar", "--xattrs", "-xf", a.tar, "-C", out}}, prep),
        command_task("cvpack extract", {{p.cvpack, "extract", "-q", "-d", out, a.cvp}}, prep),
        command_task("cvpack extract -j 1",
                     {{p.cvpack, "extract", "-q", "-j", "1", "-d", out, a.cvp}}, prep),
    };
    const std::vector<double> t = median_seconds(tasks, TREE_ROUNDS);
    const std::string what = "tree, two EAs each";
    print_run_comparison(what, "cvunpack", t[0], "tar --xattrs -xf", t[1], BAR_EAS_TAR);
    print_run_comparison(what, "cvpack extract", t[2], "tar --xattrs -xf", t[1], BAR_EAS_TAR);
    print_run_comparison(what, "cvpack extract", t[2], "cvpack extract -j 1", t[3], BAR_DEFAULT_J1);
}

// --- 100,000 small files -------------------------------------------------------------

constexpr int MANY_FOLDERS = 1000, MANY_PER_FOLDER = 100;

// 100,000 small text files (40 to 1,600 bytes, lines of a few words) in
// 1,000 folders beneath `root`/many, packed by cvpack create (so compressed
// where that pays) and by tar.
struct ManyFiles {
    std::string cvp, tar;
};

ManyFiles make_many(const Scratch& disk) {
    const fs::path root = fs::path(disk / "manytree") / "many";
    char name[64];
    for (int d = 0; d < MANY_FOLDERS; d++) {
        std::snprintf(name, sizeof name, "D%04d", d);
        const fs::path folder = root / name;
        fs::create_directories(folder);
        for (int f = 0; f < MANY_PER_FOLDER; f++) {
            const int i = d * MANY_PER_FOLDER + f;
            std::string body;
            for (int line = 0; line <= i % 40; line++)
                body +=
                    "line " + std::to_string(line) + " of small file " + std::to_string(i) + "\n";
            std::snprintf(name, sizeof name, "F%06d.TXT", i);
            write_file((folder / name).string(), Bytes(body.begin(), body.end()));
        }
    }
    ManyFiles m{disk / "many.cvp", disk / "many.tar"};
    must_run({{"cvpack", "create", "-q", m.cvp, "many"}, "", "", disk / "manytree"});
    must_run({{"tar", "-cf", m.tar, "many"}, "", "", disk / "manytree"});
    std::error_code ec;
    fs::remove_all(disk / "manytree", ec);
    return m;
}

void bench_many(const Programs& p, const ManyFiles& m, const std::string& where,
                const std::string& folder) {
    Scratch s(folder);
    const auto f = copied_into(s, {m.cvp, m.tar});
    std::printf("\n%d small files in %d folders; packed %s, tar %s; %s\n",
                MANY_FOLDERS * MANY_PER_FOLDER, MANY_FOLDERS, mb(file_size(f[0])).c_str(),
                mb(file_size(f[1])).c_str(), where.c_str());
    const std::string out = s / "out";
    const auto prep = emptied(out);
    std::vector<Task> tasks = {
        command_task("cvunpack", {{p.cvunpack, f[0]}, "", "/dev/null", out}, prep),
        command_task("cvpack extract", {{p.cvpack, "extract", "-q", "-d", out, f[0]}}, prep),
        command_task("cvpack extract -j 1",
                     {{p.cvpack, "extract", "-q", "-j", "1", "-d", out, f[0]}}, prep),
        command_task("tar -xf", {{"tar", "-xf", f[1], "-C", out}}, prep),
    };
    const std::vector<double> t = median_seconds(tasks, TREE_ROUNDS);
    const std::string what = "100,000 files, " + where;
    print_run_comparison(what, "cvunpack", t[0], "tar -xf", t[3], BAR_TREE_TAR);
    print_run_comparison(what, "cvpack extract", t[1], "tar -xf", t[3], BAR_TREE_TAR);
    print_run_comparison(what, "cvpack extract", t[1], "cvpack extract -j 1", t[2], BAR_DEFAULT_J1);
}

// --- packing -------------------------------------------------------------------------

// cvpack create at level 1 on one thread and at the default level on four,
// against zstd -3 on as many, on the big file; and at the default level on
// four threads against pigz -p 4 -6 on a tar of the tree.  Each level's size
// is printed beside its rate.
void bench_create(const BigFile& b, const Tree& t, const TreeArchives& a, const Scratch& disk) {
    std::printf("\nPacking: cvpack create against zstd and pigz; on disk\n");
    const std::string out = disk / "packed";
    const std::string big = fs::path(b.source).parent_path().string();
    const auto create = [&](const std::string& name, std::vector<std::string> args,
                            const std::string& cwd, const std::string& what) {
        std::vector<std::string> argv = {"cvpack", "create", "-q"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(out);
        argv.push_back(what);
        return command_task(name, {argv, "", "", cwd});
    };
    std::vector<Task> tasks = {
        create("cvpack create -1 -j 1", {"-1", "-j", "1"}, big, "big.dat"),
        command_task("zstd -3 -T1", {{"zstd", "-q", "-f", "-3", "-T1", "-o", out, b.source}}),
        create("cvpack create -j 4", {"-j", "4"}, big, "big.dat"),
        command_task("zstd -3 -T4", {{"zstd", "-q", "-f", "-3", "-T4", "-o", out, b.source}}),
        create("cvpack create -j 4", {"-j", "4"}, t.root, "include"),
        command_task("pigz -p 4 -6", {{"pigz", "-p", "4", "-6", "-c", a.tar}, "", out}),
    };
    const std::vector<double> s = median_seconds(tasks, BIG_ROUNDS);
    print_run_comparison("create, big file", tasks[0].name, s[0], tasks[1].name, s[1], BAR_CREATE);
    print_run_comparison("create, big file", tasks[2].name, s[2], tasks[3].name, s[3], BAR_CREATE);
    print_run_comparison("create, tree", tasks[4].name, s[4], "pigz -p 4 -6 (its tar)", s[5],
                         BAR_CREATE);
    // The size at each level, for the rates above and for any change in them.
    std::printf("%-22s", "create, big file: size");
    for (int level = 0; level <= 9; level++) {
        must_run(
            {{"cvpack", "create", "-q", "-" + std::to_string(level), out, "big.dat"}, "", "", big});
        std::printf(" -%d %.1f%%", level,
                    100.0 * static_cast<double>(file_size(out)) / static_cast<double>(b.size));
    }
    std::printf("\n");
}

// --- system calls and memory -------------------------------------------------------------

// System calls of one whole run, counted by strace -c: the total (-1
// without strace) and, in `without_io`, those other than read, write and
// lseek (reading the packed file and printing, a call per block).
long system_calls(const Command& c, const Scratch& disk, long* without_io = nullptr) {
    const std::string counts = disk / "strace.txt";
    Command traced = c;
    traced.argv.insert(traced.argv.begin(), {"strace", "-f", "-c", "-o", counts});
    if (run_once(traced) != 0) return -1;
    std::ifstream f(counts);
    long total = -1, io = 0;
    for (std::string line; std::getline(f, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (w.size() >= 5 && w.back() == "total") total = std::atol(w[3].c_str());
        if (w.size() >= 5 && (w.back() == "read" || w.back() == "write" || w.back() == "lseek"))
            io += std::atol(w[3].c_str());
    }
    if (without_io != nullptr) *without_io = total - io;
    return total;
}

// Peak memory of one whole run in MB (10^6 bytes).  GNU time forks the
// program from a process of its own: a child spawned from this one would
// count this process's memory as its own peak (the kernel keeps the largest
// set a process had before each exec).
double peak_memory_mb(Command c, const Scratch& disk) {
    const std::string peak_file = disk / "peak.txt";
    c.argv.insert(c.argv.begin(), {"time", "-f", "%M", "-o", peak_file});
    if (run_once(c) != 0) fail("command failed: " + c.argv[5]);
    std::ifstream f(peak_file);
    double kib = 0;
    f >> kib;
    return kib * 1024 / 1e6;
}

// --- cost per entry ----------------------------------------------------------------------

enum class Shape { one_folder, tree, tree_other_case, empty_folders };

const char* shape_name(Shape s) {
    switch (s) {
        case Shape::one_folder:
            return "files in one folder";
        case Shape::tree:
            return "files in a tree";
        case Shape::tree_other_case:
            return "files in a tree, folders named in another case";
        case Shape::empty_folders:
            return "empty folders in one folder";
    }
    return "";
}

// A packed file of n entries of the given shape, written by the library
// (names in another case than their folders' cannot come from a disk):
// files of 64 bytes; in a tree, `per_folder` files a folder, 100 folders a
// top folder.
std::uint64_t write_shape(const std::string& path, Shape shape, int n, int per_folder = 100) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fail("cannot write " + path);
    cv::ArchiveWriter w(cv::sink_to_fd(fd), {.compress = false});
    std::uint64_t entries = 0;
    char name[64];
    const auto folder = [&](const std::string& n) {
        w.add_directory({.name = n});
        entries++;
    };
    const Bytes body(64, 'x');
    const auto file = [&](const std::string& n) {
        w.begin_file({.name = n, .fsize = static_cast<std::int32_t>(body.size())});
        w.write(body);
        w.end_file();
        entries++;
    };
    if (shape == Shape::one_folder || shape == Shape::empty_folders) folder("FLAT");
    for (int i = 0; i < n; i++) {
        if (shape == Shape::one_folder || shape == Shape::empty_folders) {
            std::snprintf(name, sizeof name, "FLAT\\F%06d.DAT", i);
            shape == Shape::one_folder ? file(name) : folder(name);
            continue;
        }
        const bool other = shape == Shape::tree_other_case;
        const int top = i / (100 * per_folder), sub = i / per_folder;
        if (i % (100 * per_folder) == 0) {
            std::snprintf(name, sizeof name, "T%02d", top);
            folder(name);
        }
        if (i % per_folder == 0) {
            std::snprintf(name, sizeof name, "T%02d\\D%04d", top, sub);
            folder(name);
        }
        std::snprintf(name, sizeof name,
                      other ? "t%02d\\d%04d\\f%06d.dat" : "T%02d\\D%04d\\F%06d.DAT", top, sub, i);
        file(name);
    }
    if (!w.finish()) fail("cannot write " + path + ": " + w.error().reason);
    close(fd);
    return entries;
}

void bench_scaling(const Programs& p, const Scratch& disk) {
    std::printf(
        "\nCost per entry, 1,000 to 100,000 entries (64-byte files, or empty folders), "
        "cvunpack; on disk\n");
    const std::string out = disk / "out";
    const auto prep = emptied(out);
    for (const Shape shape :
         {Shape::one_folder, Shape::tree, Shape::tree_other_case, Shape::empty_folders}) {
        double per_entry[3] = {};
        int k = 0;
        for (const int n : {1000, 10000, 100000}) {
            const std::string packed = disk / "shape.cvp";
            const std::uint64_t entries = write_shape(packed, shape, n);
            const std::vector<double> t = median_seconds(
                {command_task("cvunpack", {{p.cvunpack, packed}, "", "/dev/null", out}, prep)},
                SCALE_ROUNDS);
            per_entry[k++] = t[0] / static_cast<double>(entries);
        }
        char line[160];
        std::snprintf(line, sizeof line, "per entry, %s: %.1f, %.1f, %.1f us; 100,000 / 1,000",
                      shape_name(shape), per_entry[0] * 1e6, per_entry[1] * 1e6,
                      per_entry[2] * 1e6);
        print_bar(line, per_entry[2] / per_entry[0], BAR_FLAT, "x");
    }
}

#ifdef CV_BENCH_PYTHON
// The Python module (bench/python_bench.py on this build's module): a big
// member read against cvpack writing it to standard output, four archives
// read by four threads against one thread reading them in turn (decoding
// runs without the GIL), and the memory a member read through in pieces
// takes beyond the interpreter's own.
void bench_python(const Programs& p, const BigFile& b, const Scratch& disk) {
    std::printf("\nThe Python module (%s), the big file's member; on disk\n", CV_BENCH_PYTHON);
    const std::string py = CV_BENCH_PYTHON, script = CV_BENCH_PYSCRIPT;
    const std::vector<Task> tasks = {
        command_task(
            "cvpack extract -p -j 1",
            {{p.cvpack, "extract", "-q", "-p", "-j", "1", b.packed, "big.dat"}, "", "/dev/null"}),
        command_task("PackedFile.read",
                     {{py, script, "read", b.packed, "big.dat"}, "", "/dev/null"}),
        command_task("PackedFile.open", {{py, script, "stream", b.packed, "big.dat"}}),
    };
    const std::vector<double> t = median_seconds(tasks, BIG_ROUNDS);
    const std::string what = "python, big member";
    // Reading a member, as a script that runs already does it, against the
    // whole command; then both as whole processes (the interpreter's start
    // and the import, some 25 ms, count there).
    const std::string timed = disk / "py-timed.txt";
    must_run(
        {{py, script, "timed", std::to_string(BIG_ROUNDS), b.packed, "big.dat"}, "", timed, ""});
    double in_process = 0;
    std::ifstream(timed) >> in_process;
    if (in_process <= 0) fail("python_bench.py timed gave no time");
    print_run_comparison(what, "PackedFile.read, in the interpreter", in_process,
                         "cvpack extract -p -j 1", t[0], BAR_PY_READ);
    print_run_comparison(what, "PackedFile.read, the whole process", t[1], "cvpack extract -p -j 1",
                         t[0], 0);
    print_run_comparison(what, "open(), 1 MB reads", t[2], "cvpack extract -p -j 1", t[0], 0);

    std::vector<std::string> argv = {py, script, "threads", std::to_string(BIG_ROUNDS), "big.dat"};
    for (int i = 0; i < THREADS; i++) {
        const std::string copy = disk / ("py" + std::to_string(i) + ".cvp");
        fs::copy_file(b.packed, copy, fs::copy_options::overwrite_existing);
        argv.push_back(copy);
    }
    const std::string times = disk / "py-threads.txt";
    must_run({argv, "", times, ""});
    std::ifstream f(times);
    double one = 0, many = 0;
    f >> one >> many;
    if (one <= 0 || many <= 0) fail("python_bench.py threads gave no times");
    print_run_comparison("python, 4 archives", std::to_string(THREADS) + " threads at once", many,
                         "1 thread, in turn", one, BAR_PY_THREADS);

    const double idle = peak_memory_mb({{py, script, "idle"}}, disk);
    const double read = peak_memory_mb({{py, script, "stream", b.packed, "big.dat"}}, disk);
    char line[160];
    std::snprintf(line, sizeof line,
                  "peak memory, PackedFile.open read through, beyond the interpreter's %.1f MB",
                  idle);
    print_bar(line, read - idle, BAR_PY_STREAM_MB, "MB");
}
#endif

void bench_calls_and_memory(const Programs& p, const BigFile& b, const Tree& t,
                            const TreeArchives& a, const TreeArchives& ea, const ManyFiles& many,
                            const Scratch& disk) {
    std::printf(
        "\nSystem calls (strace -f -c over a whole run, less those of an empty packed "
        "file) and peak memory (the child's ru_maxrss)\n");
    const std::string out = disk / "out";
    const std::string empty = disk / "empty.cvp";
    write_file(empty, {});
    const auto unpack_calls = [&](const std::string& packed) {
        fresh_folder(out);
        return system_calls({{p.cvunpack, packed}, "", "/dev/null", out}, disk);
    };
    const auto extract_calls = [&](const std::string& packed) {
        fresh_folder(out);
        return system_calls({{p.cvpack, "extract", "-q", "-j", "1", "-d", out, packed}}, disk);
    };
    const auto system_calls_in = [&](const std::string& program, const std::string& packed,
                                     long* without_io) {
        fresh_folder(out);
        return system_calls({{program, packed}, "", "/dev/null", out}, disk, without_io);
    };
    const auto extract_calls_io = [&](const std::string& packed, long* without_io) {
        fresh_folder(out);
        return system_calls({{p.cvpack, "extract", "-q", "-j", "1", "-d", out, packed}}, disk,
                            without_io);
    };
    const long base = unpack_calls(empty);
    if (base < 0) {
        std::printf("strace did not run: system calls not counted\n");
    } else {
        // A file entry's calls: what 10,000 more files in the same 100
        // folders cost, over 10,000; apart from reading the packed file and
        // printing (a call per block, shown after).
        const std::string spread = disk / "spread.cvp", twice = disk / "spread2.cvp";
        const auto spread_entries = static_cast<double>(write_shape(spread, Shape::tree, 10000));
        write_shape(twice, Shape::tree, 20000, 200);
        const long extract_base = extract_calls(empty);
        long u1 = 0, u2 = 0, e1 = 0, e2 = 0;
        const long unpack_all1 = system_calls_in(p.cvunpack, spread, &u1);
        const long unpack_all2 = system_calls_in(p.cvunpack, twice, &u2);
        const long extract_all1 = extract_calls_io(spread, &e1);
        const long extract_all2 = extract_calls_io(twice, &e2);
        const double more = 10000;
        print_bar("system calls per file entry, cvunpack, 64-byte files in 100 folders",
                  static_cast<double>(u2 - u1) / more, BAR_CALLS, "calls");
        print_bar("system calls per file entry, cvpack extract -j 1, the same",
                  static_cast<double>(e2 - e1) / more, BAR_CALLS, "calls");
        std::printf("%-72s %10.4f calls\n",
                    "  and reads of the packed file and writes of lines per file, cvunpack",
                    static_cast<double>((unpack_all2 - u2) - (unpack_all1 - u1)) / more);
        std::printf("%-72s %10.4f calls\n", "  the same, cvpack extract -j 1",
                    static_cast<double>((extract_all2 - e2) - (extract_all1 - e1)) / more);
        std::printf("%-72s %10.2f calls\n",
                    "system calls per entry, cvunpack, 10,000 files in 100 folders, whole run",
                    static_cast<double>(unpack_all1 - base) / spread_entries);
        std::printf("%-72s %10.2f calls\n",
                    "system calls per entry, cvpack extract -j 1, the same, whole run",
                    static_cast<double>(extract_all1 - extract_base) / spread_entries);
        const std::uint64_t entries = t.files + t.folders + 1;
        std::printf("%-72s %10.2f calls\n", "system calls per entry, cvunpack, the header tree",
                    static_cast<double>(unpack_calls(a.cvp) - base) / static_cast<double>(entries));
        std::printf(
            "%-72s %10.2f calls\n",
            "system calls per entry, cvunpack, the header tree with two EAs each",
            static_cast<double>(unpack_calls(ea.cvp) - base) / static_cast<double>(entries));
    }
    const auto peak_mb = [&](Command c) {
        fresh_folder(out);
        return peak_memory_mb(std::move(c), disk);
    };
    print_bar("peak memory, cvunpack, the big file",
              peak_mb({{p.cvunpack, b.packed}, "", "/dev/null", out}), BAR_UNPACK_MB, "MB");
    print_bar("peak memory, cvunpack, the header tree with EAs",
              peak_mb({{p.cvunpack, ea.cvp}, "", "/dev/null", out}), BAR_UNPACK_MB, "MB");
    const std::string j = std::to_string(THREADS);
    print_bar("peak memory, cvpack extract -j " + j + ", the big file",
              peak_mb({{p.cvpack, "extract", "-q", "-j", j, "-d", out, b.packed}}),
              BAR_EXTRACT_J4_MB, "MB");
    print_bar("peak memory, cvpack extract (its default threads), the big file",
              peak_mb({{p.cvpack, "extract", "-q", "-d", out, b.packed}}), BAR_EXTRACT_J4_MB, "MB");
    print_bar("peak memory, cvpack test -j " + j + ", the big file",
              peak_mb({{p.cvpack, "test", "-q", "-j", j, b.packed}, "", "/dev/null"}),
              BAR_EXTRACT_J4_MB, "MB");
    print_bar("peak memory, cvpack list, 100,000 entries",
              peak_mb({{p.cvpack, "list", many.cvp}, "", "/dev/null"}), BAR_LIST_MB, "MB");
    print_bar("peak memory, cvpack list --json, 100,000 entries",
              peak_mb({{p.cvpack, "list", "--json", many.cvp}, "", "/dev/null"}), BAR_LIST_MB,
              "MB");
}

// --- salvage ----------------------------------------------------------------------------

// A task that runs a command whatever status it ends with (salvage of a
// damaged archive ends with 3).
Task any_status_task(std::string name, Command c) {
    return {std::move(name), [c] { run_once(c); }};
}

// The damaged archives of the test suite (tests/support/salvage_corpus.h),
// each extracted plainly and with --salvage: how many of the files the damage
// did not touch come back byte for byte, names the archive never held, and
// runs that moved or cut the framing without saying so.  Then salvage over
// garbage, which must cost the same per byte however much there is.
void bench_salvage(const Programs& p, const Scratch& disk) {
    const auto bases = cvtest::salvage_bases();
    const auto cases = cvtest::damaged_archives(bases, SALVAGE_PER_KIND);
    std::printf(
        "\nSalvage: %zu archives (%d with each kind of damage) made as cvpack create makes "
        "them from %zu trees, each extracted without and with --salvage; on disk\n",
        cases.size(), SALVAGE_PER_KIND, bases.size());
    struct Figures {
        std::uint64_t untouched = 0, plain = 0, salvaged = 0, invented = 0, unsaid = 0;
    };
    std::map<cvtest::Damage, Figures> by_kind;
    Figures all;
    const std::string archive = disk / "damaged.cvp", out = disk / "salvage-out";
    for (const auto& c : cases) {
        write_file(archive, c.packed);
        Figures& f = by_kind[c.damage];
        fresh_folder(out);
        run_once(
            {{p.cvpack, "extract", "-q", "-d", out, archive}, "", "/dev/null", "", "/dev/null"});
        const auto plain = cvtest::tally_extraction(bases[c.base], c, out);
        fresh_folder(out);
        const int status = run_once({{p.cvpack, "extract", "-q", "--salvage", "-d", out, archive},
                                     "",
                                     "/dev/null",
                                     "",
                                     "/dev/null"});
        const auto salvaged = cvtest::tally_extraction(bases[c.base], c, out);
        for (Figures* g : {&f, &all}) {
            g->untouched += salvaged.untouched;
            g->plain += plain.recovered;
            g->salvaged += salvaged.recovered;
            if (salvaged.invented_tops.size() > c.headers_hit) g->invented++;
            if (c.shifts_or_cuts() && status != 3) g->unsaid++;
        }
    }
    const auto pct = [](std::uint64_t part, std::uint64_t whole) {
        return whole == 0 ? 100.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    };
    for (const auto& [kind, f] : by_kind)
        std::printf("%-22s untouched files back: plain %6.1f%%, --salvage %6.1f%% (of %llu)\n",
                    cvtest::damage_name(kind), pct(f.plain, f.untouched),
                    pct(f.salvaged, f.untouched), static_cast<unsigned long long>(f.untouched));
    std::printf("%-22s untouched files back: plain %6.1f%%, --salvage %6.1f%% (of %llu)\n", "all",
                pct(all.plain, all.untouched), pct(all.salvaged, all.untouched),
                static_cast<unsigned long long>(all.untouched));
    print_bar("untouched files not back byte for byte, --salvage",
              100.0 - pct(all.salvaged, all.untouched), BAR_SALVAGE_MISSED, "%");
    print_bar("runs with a name the archive never held, --salvage",
              static_cast<double>(all.invented), 0, "runs");
    print_bar("runs that moved or cut the framing and did not say so, --salvage",
              static_cast<double>(all.unsaid), 0, "runs");

    // Garbage, zeros and header-shaped patterns after one entry: the
    // search runs over all of it, at the same cost per byte however much.
    const auto fakes = [](std::size_t n) {
        Bytes b = {0xFF};
        while (b.size() < n) {
            cvtest::Header h = cvtest::make_header({.meta = {.name = "FAKE.TXT"}});
            cvtest::set_word(h, cv::OFF_FSIZE, 1000);
            cvtest::append_header(b, h);
        }
        return b;
    };
    const std::pair<const char*, std::function<Bytes(std::size_t)>> fills[] = {
        {"garbage", [](std::size_t n) { return cvtest::noise(n, 17); }},
        {"zeros", [](std::size_t n) { return Bytes(n, 0); }},
        {"fake headers", fakes}};
    for (const auto& [name, fill] : fills) {
        std::vector<Task> tasks;
        for (const std::size_t mb : {8u, 64u}) {
            Bytes data =
                cvtest::build_packed_file({{.meta = {.name = "FIRST.TXT"}, .data = {'x'}}});
            const Bytes rest = fill(mb << 20);
            data.insert(data.end(), rest.begin(), rest.end());
            const std::string path =
                disk / ("salvage-" + std::string(name) + "-" + std::to_string(mb) + ".cvp");
            write_file(path, data);
            tasks.push_back(any_status_task(
                name,
                {{p.cvpack, "test", "-q", "--salvage", path}, "", "/dev/null", "", "/dev/null"}));
        }
        const std::vector<double> t = median_seconds(tasks, SCALE_ROUNDS);
        // Work that grew faster than the input would cost more per MB past
        // the first 8 MB than in them (where the start-up cost counts too).
        const double first = t[0] / 8, past = (t[1] - t[0]) / 56;
        char line[160];
        std::snprintf(line, sizeof line,
                      "test --salvage over %s, ms per MB: %.2f (8 MB), %.2f (past them); ratio",
                      name, first * 1e3, past * 1e3);
        print_bar(line, past / first, BAR_SALVAGE_LINEAR, "x");
    }
}

}  // namespace

void bench_programs(const Programs& p) {
    const char* disk_env = std::getenv("CVBENCH_DISK");
    const char* tmpfs_env = std::getenv("CVBENCH_TMPFS");
    const std::string disk_base = disk_env ? disk_env : "/var/tmp";
    const std::string tmpfs_base = tmpfs_env ? tmpfs_env : "/dev/shm";
    std::printf(
        "\nWhole programs: ours from %s; medians of %d (big file), %d (trees) and %d "
        "(per entry) rounds taken in turn.\n"
        "Disk: %s; tmpfs: %s (CVBENCH_DISK, CVBENCH_TMPFS choose others; CVBENCH_ONLY=big, "
        "stored, many, trees, create, python, scaling or salvage runs one of them).\n",
        fs::path(p.cvunpack).parent_path().c_str(), BIG_ROUNDS, TREE_ROUNDS, SCALE_ROUNDS,
        disk_base.c_str(), tmpfs_base.c_str());
    Scratch disk(disk_base);
    // cvpack create is the one from this build, found first on PATH.
    const std::string bin = fs::path(p.cvpack).parent_path().string();
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
#ifdef CV_BENCH_PYTHONPATH
    setenv("PYTHONPATH", CV_BENCH_PYTHONPATH, 1);
#endif

    // CVBENCH_ONLY=big, stored, trees, many, create, python, scaling or salvage
    // runs that one alone.
    const char* only_env = std::getenv("CVBENCH_ONLY");
    const std::string only = only_env ? only_env : "";
    const auto part = [&](const char* name) { return only.empty() || only == name; };
    if (part("big") || part("stored") || part("trees") || part("create") || part("many") ||
        part("python")) {
        const BigFile big = make_big_file(disk);
        if (part("big")) bench_big_file(p, big, disk);
#ifdef CV_BENCH_PYTHON
        if (part("python")) bench_python(p, big, disk);
#endif
        if (part("stored")) {
            std::printf("\nThe big file with every chunk stored (cvpack create -0)\n");
            bench_stored(p, big, "tmpfs", tmpfs_base);
            bench_stored(p, big, "disk", disk_base);
        }
        std::optional<ManyFiles> many;
        if (part("many") || part("trees")) {
            many = make_many(disk);
            bench_many(p, *many, "tmpfs", tmpfs_base);
            bench_many(p, *many, "disk", disk_base);
        }
        if (part("trees") || part("create")) {
            const Tree tree = copy_headers(disk / "tree");
            const TreeArchives plain = pack_tree(tree, disk, "tree", false);
            if (part("create")) bench_create(big, tree, plain, disk);
            if (part("trees")) {
                bench_tree(p, tree, plain, "tmpfs", tmpfs_base);
                bench_tree(p, tree, plain, "disk", disk_base);
                const Tree with_eas = copy_headers(disk / "tree-eas");
                give_two_eas(with_eas.root + "/include");
                const TreeArchives eas = pack_tree(with_eas, disk, "tree-eas", true);
                bench_tree_eas(p, eas, disk);
                bench_calls_and_memory(p, big, tree, plain, eas, *many, disk);
            }
        }
    }
    if (part("scaling")) bench_scaling(p, disk);
    if (part("salvage")) bench_salvage(p, disk);
}

}  // namespace bench
