// cvpack: creates, lists, tests, extracts and converts packed files, and
// draws their icons.  The front end
// only: options, the mapping of reader events onto output, and messages.
// Everything it reads or writes on disk goes through the disk layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cvpack {

// Exit statuses, the same as cvunpack's where they overlap.
enum Status : int {
    kDone = 0,         // sound archive, everything done
    kUsage = 1,        // bad option or argument, pattern not valid
    kCannotOpen = 2,   // the archive cannot be opened or created
    kDamaged = 3,      // the archive is damaged (what came before stays)
    kEntryFailed = 4,  // some entry failed, was refused or skipped
};

struct Common {
    std::string codepage = "850";  // -O
    int jobs = 0;                  // -j; 0: not given (see decoding_threads)
    bool quiet = false;            // -q
    int verbose = 0;               // -v
};

struct CreateOptions {
    Common common;
    std::string archive;  // "-" for standard output
    std::vector<std::string> paths;
    std::string directory;             // -C: PATHs are read beneath it ("": here)
    std::vector<std::string> exclude;  // --exclude
    std::string files_from;            // -T: more PATHs, one a line ("-": standard input)
    int level = 6;                     // 0 stores every chunk
    std::uint32_t chunk_size = 0;      // 0: the default
    bool follow_links = false;         // -L
};

struct ListOptions {
    Common common;
    std::string archive;             // "-" for standard input
    std::vector<std::string> names;  // members or patterns to list (default: all)
    bool json = false;
    bool slash = false;       // '/' between components
    bool names_only = false;  // one name a line
};

struct TestOptions {
    Common common;
    std::string archive;
    std::vector<std::string> names;  // members or patterns to test (default: all)
    bool salvage = false;            // --salvage: read on past damage
    bool json = false;               // --json: one document on standard output
};

struct ExtractOptions {
    Common common;
    std::string archive;
    std::vector<std::string> names;    // members or patterns to take
    std::vector<std::string> exclude;  // -x
    std::string directory = ".";       // -d
    bool never_replace = false;        // -n (-o is the default)
    bool to_stdout = false;            // -p
    bool junk_paths = false;           // -J
    std::optional<std::uint64_t> max_size;
    std::string ea = "user";  // --ea: user, os2 or none
    bool ea_sidecar = false;  // --ea-sidecar
    bool xdg = false;         // --xdg
    bool longnames = false;   // --longnames
    bool for_share = false;   // --for-share
    bool salvage = false;     // --salvage: read on past damage
};

struct ConvertOptions {
    Common common;
    std::string archive;
    std::string output;    // OUT.zip, OUT.tar, OUT.tar.gz, ...; "-" for standard output
    std::string format;    // "zip", "tar", or "" to go by OUT's extension
    std::string compress;  // a tar's: gzip, bzip2, xz, zstd, none; "" to go by OUT's extension
};

struct IconsOptions {
    Common common;
    std::string archive;
    std::vector<std::string> names;  // members or patterns (default: all)
    std::string directory = ".";     // -d
    std::uint32_t size = 0;          // --size: the width wanted; 0 the largest
};

struct ManifestOptions {
    std::string codepage = "850";
    std::vector<std::string> archives;  // "-" for standard input
};

// The chunk size a new archive is cut into when none is asked for.
constexpr std::uint32_t kDefaultChunkSize = 262144;

int run(int argc, char** argv);
int run_create(const CreateOptions& o);
int run_list(const ListOptions& o);
int run_test(const TestOptions& o);
int run_extract(const ExtractOptions& o);
int run_convert(const ConvertOptions& o);
int run_icons(const IconsOptions& o);
int run_manifest(const ManifestOptions& o);

// The threads test and extract decode on: -j when given, else, for an
// archive that is a file of at least kManyChunks bytes (a few default
// chunks, which threads can share out), one per CPU it may run on;
// otherwise 1.
constexpr std::uint64_t kManyChunks = 4 * 262144;
int decoding_threads(const Common& c, int archive_fd);

// Messages on standard error, each one line starting with "cvpack: ".
void warn(const std::string& text);

}  // namespace cvpack
