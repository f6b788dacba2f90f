// Paths in a packed file are outside input: whatever they say, nothing is
// created, changed or followed outside the folder the run starts in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/testutil.h"

using cvtest::Bytes;
using cvtest::Sandbox;
using cvtest::TempDir;
using Lines = std::vector<std::string>;

namespace {

// Packs the entry under test and then a plain LATER.TXT. The second entry shows whether a run that
// turns the first one down still finds the next header and carries on.
Bytes one_file(const std::string& name, const std::string& text = "payload") {
    return cvtest::build_packed_file(
        {{.meta = {.name = name}, .data = cvtest::to_bytes(text)},
         {.meta = {.name = "LATER.TXT"}, .data = cvtest::to_bytes("later")}});
}

}  // namespace

TEST(PathSafety, TraversalIsRefusedAndTheRunStaysInStep) {
    // SUB\..\..\evil goes down one folder and up two, so a check of the first part alone would let
    // it through: from work/ it ends beside work/. The last two names have nothing left once drive
    // and root are taken off, so they name no file to make.
    for (const char* name : {"..\\outside\\sentinel", "../outside/evil", "SUB\\..\\..\\evil",
                             "C:\\..\\outside\\sentinel", "", "\\", "C:"}) {
        Sandbox box;
        mkdir((box.work + "/SUB").c_str(), 0755);
        // A file already in SUB lets the exact listing below show that a refused entry neither
        // adds nor removes anything there.
        cvtest::write_file(box.work + "/SUB/keep", {});
        const auto r = cvtest::unpack_bytes(one_file(name), box.work);
        EXPECT_EQ(r.status, 4) << name;
        EXPECT_NE(r.err.find("refused"), std::string::npos) << name << ": " << r.err;
        // The refused entry's data still has to be read past. Were it left in the stream, its
        // bytes would be taken for the next header and LATER.TXT would be lost.
        EXPECT_EQ(cvtest::read_file(box.work + "/LATER.TXT"), cvtest::to_bytes("later")) << name;
        EXPECT_EQ(cvtest::list_tree(box.work), (Lines{"LATER.TXT", "SUB/", "SUB/keep"})) << name;
        EXPECT_TRUE(box.outside_untouched());
    }
}

TEST(PathSafety, DriveAndRootAreStrippedWithAWarning) {
    Sandbox box;
    mkdir((box.work + "/OS2").c_str(), 0755);
    const auto r = cvtest::unpack_bytes(one_file("C:\\OS2\\X.CMD"), box.work);
    // Stripping is a warning and leaves the exit status at 0, unlike the refusals above, which end
    // in 4.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("unpacking as OS2/X.CMD"), std::string::npos) << r.err;
    // Standard output shows the name as packed, while the warning on standard error shows the path
    // really used.
    EXPECT_EQ(r.out_lines()[2], "Unpacking file C:\\OS2\\X.CMD");
    EXPECT_EQ(cvtest::read_file(box.work + "/OS2/X.CMD"), cvtest::to_bytes("payload"));
}

TEST(PathSafety, SymbolicLinksLeadingOutsideAreNotFollowed) {
    Sandbox box;
    ASSERT_EQ(symlink(box.outside.c_str(), (box.work + "/LINK").c_str()), 0);
    // A relative target is resolved from the folder holding the link, so this one leads to the
    // same place as the absolute LINK.
    ASSERT_EQ(symlink("../outside", (box.work + "/REL").c_str()), 0);
    // The third name reaches LINK through the match that ignores case, which must not become a way
    // around the link check. REL\sentinel aims at a file that exists outside, the others at new
    // ones.
    for (const char* name : {"LINK\\evil", "REL\\sentinel", "link\\evil"}) {
        const auto r = cvtest::unpack_bytes(one_file(name), box.work);
        EXPECT_EQ(r.status, 4) << name;
        // These names are well formed, and what is wrong shows up on disk alone, hence "cannot
        // create" here and not "refused".
        EXPECT_NE(r.err.find("cannot create"), std::string::npos) << name << ": " << r.err;
        EXPECT_TRUE(box.outside_untouched());
    }
    // The same for a directory entry and its EAs.
    const auto r = cvtest::unpack_bytes(
        cvtest::build_packed_file({{.meta = {.name = "LINK\\NEWDIR", .is_directory = true}}}),
        box.work);
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(box.outside_untouched());
}

TEST(PathSafety, LinkAtTheEntryPathIsReplacedNotWrittenThrough) {
    Sandbox box;
    ASSERT_EQ(symlink((box.outside + "/sentinel").c_str(), (box.work + "/F.TXT").c_str()), 0);
    // A hard link shares its contents with the sentinel and cannot be told from a plain file by
    // its type. Truncating and rewriting it in place would change the file outside, so the entry
    // has to become a new file under that name.
    ASSERT_EQ(link((box.outside + "/sentinel").c_str(), (box.work + "/HARD.TXT").c_str()), 0);
    const auto packed = cvtest::build_packed_file(
        {{.meta = {.name = "F.TXT"}, .data = cvtest::to_bytes("new")},
         {.meta = {.name = "HARD.TXT"}, .data = cvtest::to_bytes("new2")}});
    const auto r = cvtest::unpack_bytes(packed, box.work);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    // lstat looks at the name itself. stat would follow a link left in place and report the
    // sentinel, a regular file, so the check would pass wrongly.
    ASSERT_EQ(lstat((box.work + "/F.TXT").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(cvtest::read_file(box.work + "/F.TXT"), cvtest::to_bytes("new"));
    EXPECT_EQ(cvtest::read_file(box.work + "/HARD.TXT"), cvtest::to_bytes("new2"));
    EXPECT_TRUE(box.outside_untouched());
}

// What counts is where a link leads, not that it is one: ALIAS stays within the starting folder,
// so the file lands in REAL.
TEST(PathSafety, LinkInsideTheFolderMayBeUsed) {
    Sandbox box;
    mkdir((box.work + "/REAL").c_str(), 0755);
    ASSERT_EQ(symlink("REAL", (box.work + "/ALIAS").c_str()), 0);
    const auto r = cvtest::unpack_bytes(one_file("ALIAS\\IN.TXT"), box.work);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cvtest::read_file(box.work + "/REAL/IN.TXT"), cvtest::to_bytes("payload"));
}

TEST(PathSafety, DirectoriesMatchIgnoringCase) {
    Sandbox box;
    // The order matters: the first spelling to arrive names the folder. DIR is made first, so dir,
    // Dir and DiR all lead to it, and DiR\sub makes "sub", which DIR\SUB then finds. FILE.TXT and
    // file.txt stay two files.
    const auto packed = cvtest::build_packed_file(
        {{.meta = {.name = "DIR", .is_directory = true}},
         {.meta = {.name = "dir\\FILE.TXT"}, .data = cvtest::to_bytes("f")},
         {.meta = {.name = "Dir", .is_directory = true}},
         {.meta = {.name = "DiR\\sub", .is_directory = true}},
         {.meta = {.name = "DIR\\SUB\\deep.txt"}, .data = cvtest::to_bytes("d")},
         {.meta = {.name = "dir\\file.txt"}, .data = cvtest::to_bytes("g")}});
    const auto r = cvtest::unpack_bytes(packed, box.work);
    EXPECT_EQ(r.status, 0) << r.err;
    // Only directories are matched; a file name is made as written.
    EXPECT_EQ(cvtest::list_tree(box.work),
              (Lines{"DIR/", "DIR/FILE.TXT", "DIR/file.txt", "DIR/sub/", "DIR/sub/deep.txt"}));
}

// Unpacking in the folder that holds the packed file: an entry named as the
// packed file, or as another of its hard links, would replace the file being
// read.  It is refused; the rest unpacks.
TEST(PathSafety, AnEntryNamingThePackedFileIsRefused) {
    Sandbox box;
    const Bytes packed =
        cvtest::build_packed_file({{.meta = {.name = "PACK.CVP"}, .data = cvtest::to_bytes("new")},
                                   {.meta = {.name = "ALIAS.CVP"}, .data = cvtest::to_bytes("new")},
                                   {.meta = {.name = "LATER.TXT"}, .data = cvtest::to_bytes("l")}});
    cvtest::write_file(box.work + "/PACK.CVP", packed);
    // Comparing names would catch PACK.CVP but miss this second name for the same file, so the
    // program must recognize the file itself.
    ASSERT_EQ(link((box.work + "/PACK.CVP").c_str(), (box.work + "/ALIAS.CVP").c_str()), 0);
    const auto r = cvtest::run_cvunpack({"PACK.CVP"}, box.work);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err,
              "cvunpack: PACK.CVP: cannot create: that is the packed file being read\n"
              "cvunpack: ALIAS.CVP: cannot create: that is the packed file being read\n");
    // A refused entry still gets its "Unpacking file" line, and the closing line appears although
    // the status is 4.
    EXPECT_EQ(r.out_lines(),
              cvtest::with_title({"Unpacking file PACK.CVP", "Unpacking file ALIAS.CVP",
                                  "Unpacking file LATER.TXT", "Corvane Unpacker Done"}));
    // Both names must still hold the full packed bytes. Replacing either would break that, even if
    // the run could read on from the file it has open.
    EXPECT_EQ(cvtest::read_file(box.work + "/PACK.CVP"), packed);
    EXPECT_EQ(cvtest::read_file(box.work + "/ALIAS.CVP"), packed);
    EXPECT_EQ(cvtest::read_file(box.work + "/LATER.TXT"), cvtest::to_bytes("l"));
}
