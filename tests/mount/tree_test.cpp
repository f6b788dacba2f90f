// The mount's tree, without FUSE: the names the extractor would refuse are
// not shown, folders are matched as on OS/2, names that clash are settled
// as on disk, and EAs become attributes as unpacking sets them.
#include "mount/tree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cv/records.h"
#include "mount/mounttest.h"

using cvtest::Bytes;
using cvtest::PackEntry;
using Lines = std::vector<std::string>;

namespace {

struct Built {
    explicit Built(const std::vector<PackEntry>& entries, cvmount::TreeOptions options = {})
        : archive(cvtest::build_packed_file(entries)),
          tree(cvmount::MountTree::build(archive.index, options,
                                         [this](const std::string& name, const std::string& text) {
                                             notes.push_back(name + ": " + text);
                                         })) {}
    mounttest::IndexedArchive archive;
    Lines notes;
    cvmount::MountTree tree;

    // Every path in the tree, folders ending in '/', sorted.
    Lines paths() const {
        Lines out;
        walk(cvmount::MountTree::kRoot, "", out);
        std::sort(out.begin(), out.end());
        return out;
    }
    void walk(std::uint32_t id, const std::string& at, Lines& out) const {
        for (const std::uint32_t c : tree.node(id).children) {
            const cvmount::Node& n = tree.node(c);
            out.push_back(at + n.name + (n.directory ? "/" : ""));
            if (n.directory) walk(c, at + n.name + "/", out);
        }
    }
    // A file's contents as far as the tree knows them: the entry it shows.
    std::string data_of(const std::string& path) const {
        const auto id = tree.find(path);
        if (!id || tree.node(*id).entry == nullptr) return "(none)";
        return tree.node(*id).entry->meta.name;
    }
};

bool has_note(const Lines& notes, const std::string& part) {
    return std::any_of(notes.begin(), notes.end(),
                       [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

}  // namespace

// Hostile names: what the extractor refuses is not shown and said, what it
// strips is shown stripped; nothing is shown under a name that leaves the
// mount, and the good entries after them all stand.
TEST(MountTree, NamesTheExtractorRefusesAreNotShown) {
    const std::string long_part(256, 'n');
    const struct {
        std::string name;
        bool directory;
        Lines shown;  // besides GOOD.TXT
        std::string note;
    } cases[] = {
        {"..", true, {}, "refused: path has a '..' component"},
        {"..\\NEWDIR", true, {}, "refused: path has a '..' component"},
        {"SUB/./../../x", false, {}, "refused: path has a '..' component"},
        {"C:..\\x", false, {}, "refused"},
        {"/../x", false, {}, "refused"},
        {"SUB\\..\n", false, {}, "refused"},
        {"", false, {}, "refused: path names no file"},
        {"C:\\", true, {}, "refused: path names no file"},
        {"C:\\DRIVE.TXT", false, {"DRIVE.TXT"}, ""},
        {"\\\\server\\share\\x", false, {"server/", "server/share/", "server/share/x"}, ""},
        {"NL.TXT\r\n", false, {"NL.TXT"}, ""},
        {"S\\" + long_part, false, {}, "not shown: File name too long"},
        {std::string(255, 'm'), false, {std::string(255, 'm')}, ""},
    };
    for (const auto& c : cases) {
        const Built b({{.meta = {.name = c.name, .is_directory = c.directory}, .data = {'p'}},
                       {.meta = {.name = "GOOD.TXT"}, .data = {'g'}}});
        Lines want = c.shown;
        want.push_back("GOOD.TXT");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(b.paths(), want) << c.name;
        if (c.note.empty()) {
            EXPECT_EQ(b.notes, Lines{}) << c.name;
        } else {
            EXPECT_TRUE(has_note(b.notes, c.note)) << c.name;
        }
    }
    // Names are checked after decoding: in code page 500 these bytes read
    // "../../pwned".
    const auto cp = cv::CodePage::open("500", *std::make_unique<cv::Error>());
    ASSERT_TRUE(cp);
    const Built b(
        {{.meta = {.name = "\x4B\x4B\x61\x4B\x4B\x61\x97\xA6\x95\x85\x84"}, .data = {'x'}},
         {.meta = {.name = "\xC1"}, .data = {'a'}}},
        {.codepage = cp.get()});
    EXPECT_EQ(b.paths(), Lines{"A"});
    EXPECT_TRUE(has_note(b.notes, "refused: path has a '..' component"));
}

// Folders named in another case are the ones already there (the first in
// byte order when several match), a file's own name is taken as written, a
// later file of a name replaces the earlier one, and an entry that would
// need a file to be a folder, or a folder a file, is not shown.  Lookups
// take the exact name first, then any that matches ignoring case.
TEST(MountTree, NamesAreSettledAsOnDisk) {
    const Built b({
        {.meta = {.name = "DOCS", .is_directory = true}},
        {.meta = {.name = "docs\\A.TXT"}, .data = {'1'}},
        {.meta = {.name = "Docs\\Sub\\B.TXT"}, .data = {'2'}},
        {.meta = {.name = "DOCS\\SUB\\C.TXT"}, .data = {'3'}},
        {.meta = {.name = "DOCS\\a.txt"}, .data = {'4'}},
        {.meta = {.name = "DOCS\\A.TXT", .fattr = cv::FILE_READONLY}, .data = {'5', '5'}},
        {.meta = {.name = "DOCS"}, .data = {'6'}},
        {.meta = {.name = "DOCS\\A.TXT", .is_directory = true}},
        {.meta = {.name = "DOCS\\A.TXT\\D"}, .data = {'7'}},
        {.meta = {.name = "docs", .is_directory = true}},
        // A file of exactly the name a folder was found by, ignoring case,
        // then stands in the way of that name.
        {.meta = {.name = "Docs\\E.TXT"}, .data = {'8'}},
        {.meta = {.name = "Docs"}, .data = {'9'}},
        {.meta = {.name = "Docs\\F.TXT"}, .data = {'0'}},
    });
    EXPECT_EQ(b.paths(), (Lines{"DOCS/", "DOCS/A.TXT", "DOCS/E.TXT", "DOCS/Sub/", "DOCS/Sub/B.TXT",
                                "DOCS/Sub/C.TXT", "DOCS/a.txt", "Docs"}));
    const cvmount::Node& a = b.tree.node(*b.tree.find("DOCS/A.TXT"));
    EXPECT_EQ(a.size, 2u);
    EXPECT_EQ(a.mode, 0444u);
    EXPECT_EQ(b.data_of("DOCS"), "docs");  // the later folder entry
    EXPECT_EQ(b.data_of("docs/a.txt"), "DOCS\\a.txt");
    EXPECT_EQ(b.data_of("docs/A.txt"), "DOCS\\A.TXT");
    EXPECT_EQ(b.data_of("dOcS/sUb/c.TxT"), "DOCS\\SUB\\C.TXT");
    EXPECT_FALSE(b.tree.find("DOCS/G.TXT"));
    EXPECT_EQ(b.notes.size(), 4u);
    EXPECT_TRUE(has_note(b.notes, "DOCS: not shown: a folder of its name stands there"));
    EXPECT_TRUE(has_note(b.notes, "DOCS\\A.TXT: not shown: a file of its name stands there"));
    EXPECT_TRUE(has_note(b.notes, "a file stands where its folder A.TXT would be"));
    EXPECT_TRUE(has_note(b.notes, "Docs\\F.TXT: not shown: a file stands where its folder Docs"));
}

// An entry's EAs become attributes as unpacking sets them: the value as
// stored, an empty value removing an earlier one of its name, a name our
// records take or one too long for Linux left out and said; the flag record
// for the EAs with flags, the attribute word on files only.  A folder named
// twice takes both entries' EAs.
TEST(MountTree, EasBecomeAttributesAsUnpackingSetsThem) {
    const Bytes big(5000, 0x5A);
    const std::vector<cv::Fea2Item> eas = {
        {.name = ".ICON", .value = big},     {.flags = 0x80, .name = "CRIT", .value = {1}},
        {.name = "DOSATTRIB", .value = {2}}, {.name = std::string(252, 'L'), .value = {3}},
        {.name = "GONE", .value = {4}},      {.name = "GONE", .value = {}},
    };
    for (const auto space : {cv::EaNamespace::user, cv::EaNamespace::os2}) {
        const std::string p = space == cv::EaNamespace::user ? "user." : "os2.";
        const Built b({{.meta = {.name = "F", .fattr = 0x20, .eas = eas}, .data = {'f'}},
                       {.meta = {.name = "D", .is_directory = true, .eas = {eas[1]}}},
                       {.meta = {.name = "d",
                                 .is_directory = true,
                                 .eas = {{.name = "MORE", .value = {9}}}}}},
                      {.eas = space});
        const auto xattrs = [&b](const std::string& path) {
            const std::uint32_t id = *b.tree.find(path);
            std::map<std::string, Bytes> all;
            const std::string names = b.tree.xattr_names(id);
            for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
                const std::string name = names.substr(at, names.find('\0', at) - at);
                std::string value;
                EXPECT_TRUE(b.tree.xattr(id, name, value)) << name;
                all[name] = cvtest::to_bytes(value);
            }
            return all;
        };
        const std::map<std::string, Bytes> got = xattrs("F");
        const std::map<std::string, Bytes> want = {
            {p + ".ICON", big},
            {p + "CRIT", {1}},
            {"user.cvunpack.eaflags", cvtest::to_bytes("80 CRIT\n")},
            {"user.DOSATTRIB", cvtest::to_bytes(std::string("0x20\0", 5))},
        };
        EXPECT_EQ(got, want);
        EXPECT_EQ(xattrs("D"), (std::map<std::string, Bytes>{
                                   {p + "CRIT", {1}},
                                   {p + "MORE", {9}},
                                   {"user.cvunpack.eaflags", cvtest::to_bytes("80 CRIT\n")}}));
        EXPECT_TRUE(has_note(b.notes, "EA DOSATTRIB not kept: the name is taken"));
        EXPECT_TRUE(has_note(b.notes, "not kept: the name is too long for Linux"));
    }
}
