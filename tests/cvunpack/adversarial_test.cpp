// Hostile packed files, run in-process in a fresh folder each: a packed file
// cut at every byte offset ends with the status its framing calls for and
// keeps everything before the cut; hostile paths and sizes never reach outside
// the folder and leave the run in step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "cv/fea2list.h"
#include "cv/implode.h"
#include "cvunpack/run.h"
#include "checks/checks.h"
#include "support/archive_checks.h"
#include "support/testutil.h"

using cvtest::Bytes;
using cvtest::PackEntry;
using cvtest::Sandbox;
using cvtest::TempDir;
using Lines = std::vector<std::string>;

namespace {

struct Outcome {
    int status = -1;
    Lines out;
    std::string err;
};

// Runs the program in this process, in box.work, on the packed file.  The
// archive reader gives the same events for the file however it is split.
Outcome unpack_in(const Sandbox& box, const Bytes& packed) {
    EXPECT_EQ(cv::fuzzcheck::check_pushsplit(packed.data(), packed.size()), "");
    const cvtest::RunResult run = cvtest::run_in_process(box, packed);
    return {run.status, run.out_lines(), run.err};
}

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; i++)
        b[i] = static_cast<std::uint8_t>((i * 131 + seed * 17) ^ (i >> 3));
    return b;
}

// The names of the EAs the program set on a path (not its own bookkeeping).
Lines ea_names(const std::string& path) {
    cvtest::Xattrs xattrs;
    cvtest::read_xattrs(path, xattrs, "user.");
    Lines names;
    for (const auto& [name, value] : xattrs)
        if (name.rfind("user.cvunpack.", 0) != 0 && name != "user.DOSATTRIB")
            names.push_back(name.substr(5));
    return names;
}

// One complete EA, "ABCD" = "xyz", as a list.
const Bytes kEas = {20, 0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 0, 'A', 'B', 'C', 'D', 0, 'x', 'y', 'z'};

// A packed file built entry by entry, remembering where each piece of the
// framing lies, so that the outcome of a cut at any offset follows from the
// layout alone.
struct Layout {
    enum Kind { kHeader, kChunk, kEas };
    struct Piece {
        std::size_t begin, end;  // [begin, end) in the packed file
        Kind kind;
        std::size_t entry, chunk;  // chunk: how many chunks came before it
    };
    std::vector<PackEntry> entries;
    std::vector<std::vector<Bytes>> chunks;  // each file entry's chunks, decoded
    std::vector<std::size_t> starts;
    std::vector<Piece> pieces;
    Bytes packed;

    // A file's chunks: each one's original bytes and the bytes stored for it
    // (the same bytes when it is stored as it is).
    using Chunks = std::vector<std::pair<Bytes, Bytes>>;
    static Chunks stored(const Bytes& data, std::size_t chunk_size) {
        Chunks c;
        for (std::size_t off = 0; off < data.size(); off += chunk_size) {
            const auto from = data.begin() + static_cast<long>(off);
            const Bytes part(from,
                             from + static_cast<long>(std::min(chunk_size, data.size() - off)));
            c.emplace_back(part, part);
        }
        return c;
    }
    void add(const PackEntry& e, std::size_t chunk_size = 1000000) {
        add(e, e.meta.directory() ? Chunks{} : stored(e.data, chunk_size));
    }
    void add(PackEntry e, const Chunks& given) {
        e.data.clear();
        for (const auto& c : given) e.data.insert(e.data.end(), c.first.begin(), c.first.end());
        starts.push_back(packed.size());
        const std::size_t at = entries.size();
        entries.push_back(e);
        chunks.emplace_back();
        auto piece = [&](Kind k, std::size_t begin, std::size_t chunk) {
            pieces.push_back({begin, packed.size(), k, at, chunk});
        };
        std::size_t begin = packed.size();
        cvtest::append_header(packed, cvtest::make_header(e));
        piece(kHeader, begin, 0);
        for (const auto& [plain, stored_as] : given) {
            begin = packed.size();
            cvtest::append_chunk(packed, static_cast<std::int32_t>(plain.size()),
                                 static_cast<std::int32_t>(stored_as.size()), stored_as);
            piece(kChunk, begin, chunks[at].size());
            chunks[at].push_back(plain);
        }
        if (!e.raw_eas.empty()) {
            begin = packed.size();
            cvtest::append_bytes(packed, e.raw_eas.data(), e.raw_eas.size());
            piece(kEas, begin, 0);
        }
    }
    // What a run on the first `cut` bytes must show and leave.
    struct Expected {
        int status;
        Lines out;
        std::vector<std::pair<std::string, Bytes>> files;  // path in the folder, contents
        Lines tree;
    };
    Expected expect(std::size_t cut) const {
        Expected x{cv::STATUS_OK, cvtest::title_lines(), {}, {}};
        const Piece* at = nullptr;
        for (const auto& p : pieces)
            if (p.begin <= cut && cut < p.end) at = &p;
        const bool clean =
            cut == packed.size() || std::find(starts.begin(), starts.end(), cut) != starts.end();
        for (std::size_t i = 0; i < entries.size(); i++) {
            const bool whole = (i + 1 == entries.size() ? packed.size() : starts[i + 1]) <= cut;
            const bool partial = !whole && at != nullptr && at->entry == i && at->kind != kHeader;
            if (!whole && !partial) break;
            const PackEntry& e = entries[i];
            const bool dir = e.meta.directory();
            x.out.push_back((dir ? "Creating Directory " : "Unpacking file ") + e.meta.name);
            if (whole && !e.raw_eas.empty()) x.out.push_back("Unpacking EAs");
            const std::string path = disk_name(e.meta.name);
            x.tree.push_back(dir ? path + "/" : path);
            if (!dir) {
                Bytes on_disk;
                const std::size_t n = partial && at->kind == kChunk ? at->chunk : chunks[i].size();
                for (std::size_t c = 0; c < n; c++)
                    on_disk.insert(on_disk.end(), chunks[i][c].begin(), chunks[i][c].end());
                x.files.emplace_back(path, on_disk);
            }
        }
        std::sort(x.tree.begin(), x.tree.end());
        if (clean) {
            x.out.push_back("Corvane Unpacker Done");
        } else {
            x.status = cv::STATUS_DAMAGED;
            x.out.push_back(at->kind == kChunk ? "unpackit: bad pack size"
                                               : "Invalid packed file; exiting");
        }
        return x;
    }
    static std::string disk_name(std::string name) {
        std::replace(name.begin(), name.end(), '\\', '/');
        return name;
    }
};

}  // namespace

TEST(Adversarial, CutAtEveryOffsetKeepsWhatCameBefore) {
    Layout l;
    l.add({.meta = {.name = "D", .is_directory = true}, .raw_eas = kEas});
    l.add({.meta = {.name = "D\\MULTI.BIN"}, .data = pattern(250, 1), .raw_eas = kEas}, 100);
    l.add({.meta = {.name = "EMPTY"}});
    l.add({.meta = {.name = "D\\SUB", .is_directory = true}});
    l.add({.meta = {.name = "D\\SUB\\LAST.TXT"}, .data = pattern(40, 2)}, 100);
    // Two compressed chunks (a spare byte after each stream makes its stored
    // size differ from its original size) around a stored one.
    const Bytes abc = cvtest::to_bytes("abcabcabc");
    const Bytes binary = {0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01, 0xFF, 0x00};
    const Bytes ascii = {0x01, 0x06, 0x0E, 0x93, 0x51, 0x17, 0x02, 0xFE, 0x01, 0x00};
    l.add({.meta = {.name = "PACKED.TXT"}, .raw_eas = kEas},
          {{abc, binary}, {pattern(7, 3), pattern(7, 3)}, {abc, ascii}});
    // Chunks as the compressor makes them, each expanding past one 4096-byte
    // block of the engine.
    Bytes text;
    for (int i = 0; text.size() < 9000; i++) {
        const std::string line = "line " + std::to_string(i * i % 97) + " of the manual\r\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    const Bytes first(text.begin(), text.begin() + 5000), second(text.begin() + 5000, text.end());
    const Bytes packed1 = cv::implode(first.data(), first.size());
    const Bytes packed2 =
        cv::implode(second.data(), second.size(), {.litmode = 1, .dictbits = 4, .level = 9});
    ASSERT_LT(packed1.size(), first.size());
    ASSERT_LT(packed2.size(), second.size());
    l.add({.meta = {.name = "D\\MANUAL.TXT"}}, {{first, packed1}, {second, packed2}});
    Sandbox box;
    for (std::size_t cut = 0; cut <= l.packed.size(); cut++) {
        box.fresh_work();
        const Bytes packed(l.packed.begin(), l.packed.begin() + static_cast<long>(cut));
        const Outcome r = unpack_in(box, packed);
        const Layout::Expected x = l.expect(cut);
        EXPECT_EQ(r.status, x.status) << "cut at " << cut << ": " << r.err;
        EXPECT_EQ(r.out, x.out) << "cut at " << cut;
        EXPECT_EQ(cvtest::list_tree(box.work), x.tree) << "cut at " << cut;
        for (const auto& [path, data] : x.files)
            EXPECT_EQ(cvtest::read_file(box.work + "/" + path), data) << "cut at " << cut;
        EXPECT_TRUE(box.outside_untouched()) << "cut at " << cut;
        if (testing::Test::HasFailure()) break;  // one offset's report is enough
    }
}

// Every spelling of a path that would leave the folder, and names at the edge
// of what fname can hold.  Each packed file has one hostile entry, then a
// plain one that must still unpack.
TEST(Adversarial, HostilePathsStayInsideAndTheRunStaysInStep) {
    const std::string longest(259, 'n'), sub_longest = "SUB\\" + std::string(255, 'n');
    struct Case {
        std::string name;
        bool directory;
        int status;
        Lines made;  // what the entry adds to the folder
    } cases[] = {
        {"..", true, 4, {}},
        {"..\\NEWDIR", true, 4, {}},
        {"SUB/./../../x", true, 4, {}},
        {"C:..\\x", false, 4, {}},
        {"\\..\\x", false, 4, {}},
        {"/../x", false, 4, {}},
        {"..\r\n", false, 4, {}},
        {"SUB\\..\n", false, 4, {}},
        {"", true, 4, {}},
        {"C:\\", true, 4, {}},
        // The parents of what is left after stripping do not exist here.
        {"\\\\server\\share\\x", false, 4, {}},
        {"Z:\\outside\\sentinel", false, 4, {}},
        // A directory entry where a link to outside already stands.
        {"LINKDIR", true, 4, {}},
        // A file entry there replaces the link and leaves its target alone.
        {"LINKDIR", false, 0, {"LINKDIR"}},
        {"NL.TXT\n", false, 0, {"NL.TXT"}},
        {"CR.TXT\r", false, 0, {"CR.TXT"}},
        {"A\n\n\n", false, 0, {"A\n"}},
        {"x\ny", false, 0, {"x"}},
        {longest, false, 4, {}},
        {longest, true, 4, {}},
        {sub_longest, false, 0, {"SUB/" + std::string(255, 'n')}},
    };
    for (const auto& c : cases) {
        Sandbox box;
        mkdir((box.work + "/SUB").c_str(), 0755);
        cvtest::write_file(box.work + "/SUB/keep", {});
        ASSERT_EQ(symlink(box.outside.c_str(), (box.work + "/LINKDIR").c_str()), 0);
        const Bytes packed = cvtest::build_packed_file(
            {{.meta = {.name = c.name, .is_directory = c.directory},
              .data = cvtest::to_bytes("payload"),
              .raw_eas = kEas},
             {.meta = {.name = "LATER.TXT"}, .data = cvtest::to_bytes("later")}});
        const Outcome r = unpack_in(box, packed);
        const std::string what = (c.directory ? "folder " : "file ") + c.name.substr(0, 30);
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        EXPECT_EQ(r.out.back(), "Corvane Unpacker Done") << what;
        Lines tree = {"LATER.TXT", "SUB/", "SUB/keep"};
        if (std::find(c.made.begin(), c.made.end(), "LINKDIR") == c.made.end())
            tree.push_back("LINKDIR");
        tree.insert(tree.end(), c.made.begin(), c.made.end());
        std::sort(tree.begin(), tree.end());
        EXPECT_EQ(cvtest::list_tree(box.work), tree) << what;
        for (const auto& made : c.made)
            EXPECT_EQ(cvtest::read_file(box.work + "/" + made), cvtest::to_bytes("payload"))
                << what;
        EXPECT_EQ(cvtest::read_file(box.work + "/LATER.TXT"), cvtest::to_bytes("later")) << what;
        EXPECT_TRUE(box.outside_untouched()) << what;
    }
}

TEST(Adversarial, BytesAfterTheNameEndAreNotPartOfIt) {
    Sandbox box;
    cvtest::Header h = cvtest::make_header({.meta = {.name = "A.TXT"}});
    const char tail[] = "\0..\\..\\outside\\sentinel";
    std::copy(std::begin(tail), std::end(tail), h.begin() + cv::OFF_FNAME + 5);
    cvtest::set_word(h, cv::OFF_FSIZE, 1);
    Bytes packed;
    cvtest::append_header(packed, h);
    cvtest::append_chunk(packed, 1, 1, {'a'});
    const Outcome r = unpack_in(box, packed);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cvtest::list_tree(box.work), Lines{"A.TXT"});
    EXPECT_TRUE(box.outside_untouched());
}

// Sizes at the limits of the buffers: what fits unpacks exactly, what does
// not ends the run before anything is written past a buffer.
TEST(Adversarial, SizesAtAndPastTheLimits) {
    const Bytes million = pattern(1000000, 3);
    Bytes million_and_one = million;
    million_and_one.push_back(0x5A);
    {
        Sandbox box;
        const Bytes packed =
            cvtest::build_packed_file({{.meta = {.name = "M"}, .data = million},
                                       {.meta = {.name = "M1"}, .data = million_and_one}},
                                      {.chunk_size = 1000000, .compress = false});
        const Outcome r = unpack_in(box, packed);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(cvtest::read_file(box.work + "/M"), million);
        EXPECT_EQ(cvtest::read_file(box.work + "/M1"), million_and_one);
    }
    {
        // Compressed chunks stored in more bytes than they expand to, up to
        // 100,000 (beyond the file's own size is tolerated that far).
        Sandbox box;
        Bytes stream = {0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01, 0xFF};
        Bytes packed;
        for (std::size_t stored : {29u, 100000u}) {
            cvtest::Header h =
                cvtest::make_header({.meta = {.name = "C" + std::to_string(stored)}});
            cvtest::set_word(h, cv::OFF_FSIZE, 9);
            cvtest::append_header(packed, h);
            stream.resize(stored, 0xEE);
            cvtest::append_chunk(packed, 9, static_cast<std::int32_t>(stored), stream);
        }
        const Outcome r = unpack_in(box, packed);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(cvtest::read_file(box.work + "/C29"), cvtest::to_bytes("abcabcabc"));
        EXPECT_EQ(cvtest::read_file(box.work + "/C100000"), cvtest::to_bytes("abcabcabc"));
    }
    {
        // A negative EA size means no EA block: the next header follows.
        Sandbox box;
        cvtest::Header h = cvtest::make_header({.meta = {.name = "NEG"}});
        cvtest::set_word(h, cv::OFF_FEASIZE, -1);
        Bytes packed;
        cvtest::append_header(packed, h);
        cvtest::append_entry(packed, {.meta = {.name = "NEXT"}, .data = cvtest::to_bytes("n")});
        const Outcome r = unpack_in(box, packed);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(cvtest::list_tree(box.work), (Lines{"NEG", "NEXT"}));
    }
    struct Refused {
        const char* what;
        std::int32_t fsize, osize, csize;
    } refused[] = {
        {"negative stored size", 10, 10, -5},
        {"stored size over 1,000,000", 2000000, 10, 1000001},
        {"chunks of original size 0 never add up", 5, 0, 5},
    };
    for (const auto& c : refused) {
        Sandbox box;
        cvtest::Header h = cvtest::make_header({.meta = {.name = "F"}});
        cvtest::set_word(h, cv::OFF_FSIZE, c.fsize);
        Bytes packed;
        cvtest::append_header(packed, h);
        for (int i = 0; i < 3; i++) cvtest::append_chunk(packed, c.osize, c.csize, pattern(5, 4));
        packed.resize(packed.size() + 1000, 0);
        const Outcome r = unpack_in(box, packed);
        EXPECT_EQ(r.status, 3) << c.what;
        EXPECT_EQ(r.out.back(), "unpackit: bad pack size") << c.what;
        EXPECT_EQ(cvtest::list_tree(box.work), Lines{"F"}) << c.what;
        EXPECT_TRUE(box.outside_untouched()) << c.what;
    }
}

// EA blocks whose fields lie: the EAs before the lie are set, the rest are
// not, the block is consumed exactly as long as the header says, and the run
// goes on.
TEST(Adversarial, LyingEaBlocksAreSetAsFarAsTheyAreSound) {
    const Bytes two = cv::build_fea2list({{.name = "ABCD", .value = cvtest::to_bytes("xyz")},
                                          {.name = "EFG", .value = cvtest::to_bytes("uv")}});
    ASSERT_EQ(two.size(), 34u);  // entries at 4 and 20, as the offsets below assume
    auto with = [&](std::initializer_list<std::pair<std::size_t, std::uint8_t>> changes) {
        Bytes b = two;
        for (const auto& [at, v] : changes) b[at] = v;
        return b;
    };
    Bytes padded = two;
    padded.resize(1000000, 0xEE);
    struct Case {
        const char* what;
        Bytes block;
        int status;
        Lines set;
    } cases[] = {
        {"sound", two, 0, {"ABCD", "EFG"}},
        {"sound, in a block of 1,000,000 bytes", padded, 0, {"ABCD", "EFG"}},
        {"first entry ends the list early", with({{4, 0}}), 0, {"ABCD"}},
        {"odd flags", with({{8, 0x7F}, {24, 0xFF}}), 0, {"ABCD", "EFG"}},
        {"list length past the block", with({{0, 0xE8}, {1, 0x03}}), 4, {"ABCD", "EFG"}},
        {"list length short of the second entry", with({{0, 20}}), 4, {"ABCD"}},
        {"list length 0", with({{0, 0}}), 4, {}},
        {"list length 3", with({{0, 3}}), 4, {}},
        {"next entry past the end", with({{4, 0xE8}, {5, 0x03}}), 4, {"ABCD"}},
        {"next entry inside this one", with({{4, 4}}), 4, {"ABCD"}},
        {"name past the end", with({{9, 200}}), 4, {}},
        {"value past the end", with({{10, 0x60}, {11, 0xEA}}), 4, {}},
        {"empty name", with({{9, 0}}), 4, {}},
        {"NUL inside the name", with({{14, 0}}), 4, {}},
        {"second name without its NUL", with({{31, 'H'}}), 4, {"ABCD"}},
        {"block too short for the list length", {34, 0}, 4, {}},
    };
    for (const auto& c : cases) {
        for (bool directory : {false, true}) {
            Sandbox box;
            const Bytes packed = cvtest::build_packed_file(
                {{.meta = {.name = "E", .is_directory = directory},
                  .data = cvtest::to_bytes("e"),
                  .raw_eas = c.block},
                 {.meta = {.name = "LATER.TXT"}, .data = cvtest::to_bytes("later")}});
            const Outcome r = unpack_in(box, packed);
            const std::string what = std::string(c.what) + (directory ? " (folder)" : " (file)");
            EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
            EXPECT_EQ(ea_names(box.work + "/E"), c.set) << what;
            EXPECT_EQ(cvtest::read_file(box.work + "/LATER.TXT"), cvtest::to_bytes("later"))
                << what;
            EXPECT_TRUE(box.outside_untouched()) << what;
        }
    }
}
