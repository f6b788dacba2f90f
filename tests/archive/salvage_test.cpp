// Salvage: what damage did not touch comes back.  One table of damaged
// archives (each kind of damage many times over, salvage_corpus.h) through
// the real cvpack extract --salvage; then what the search must never do
// (entries of a packed file stored inside another, entries in garbage), and
// what the programs say and make of what was lost.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "checks/checks.h"
#include "support/archive_checks.h"
#include "support/salvage_corpus.h"
#include "support/testutil.h"

using cvtest::Bytes;
using cvtest::PackEntry;
using cvtest::TempDir;

namespace {

namespace fs = std::filesystem;

// The entries a salvaging reading hands out, by path, in order.
std::vector<std::string> salvaged_paths(const Bytes& packed) {
    std::vector<std::string> paths;
    for (const auto& e :
         cv::archivecheck::push_events(packed.data(), packed.size(), {}, {.salvage = true}))
        if (e.kind == cv::EventKind::entry) paths.push_back(e.path);
    return paths;
}

// Entries of 2,500 bytes in three stored chunks, and where each lies.
struct Spoilable {
    Bytes packed;
    std::map<std::string, std::size_t> at;  // header offsets
};
Spoilable six_files() {
    Spoilable s;
    for (const char* name : {"A.TXT", "B.TXT", "C.TXT", "D.TXT", "E.TXT", "F.TXT"}) {
        s.at[name] = s.packed.size();
        cvtest::append_entry(
            s.packed, {.meta = {.name = name, .fyear = 16}, .data = cvtest::noise(2500, name[0])},
            {.chunk_size = 1000});
    }
    return s;
}

// The second chunk's framing of B and the first of E zeroed, C's header
// zeroed: B keeps its first chunk, E nothing, C is gone with its header.
Bytes spoiled(const Spoilable& s) {
    Bytes p = s.packed;
    const auto zero = [&](std::size_t at, std::size_t n) {
        std::fill_n(p.begin() + static_cast<long>(at), n, 0);
    };
    zero(s.at.at("B.TXT") + 308 + 1008, 8);
    zero(s.at.at("C.TXT"), 308);
    zero(s.at.at("E.TXT") + 308, 8);
    return p;
}

}  // namespace

// The figures: over 160 damaged archives, at least 99% of the files the
// damage did not touch come back byte for byte, no path appears that the
// archive never held, every run whose damage moves or cuts the framing
// says the archive is damaged (status 3), and a sound archive salvages to
// just what a plain extraction makes.
TEST(Salvage, WhatTheDamageDidNotTouchComesBack) {
    const auto bases = cvtest::salvage_bases();
    const auto cases = cvtest::damaged_archives(bases, 32);
    TempDir dir;
    std::map<cvtest::Damage, cvtest::SalvageTally> by_kind;
    std::uint64_t untouched = 0, recovered = 0;
    for (std::size_t i = 0; i < cases.size(); i++) {
        const auto& c = cases[i];
        const std::string what = std::string(cvtest::damage_name(c.damage)) + " at " +
                                 std::to_string(c.offset) + " (" + std::to_string(c.length) +
                                 ") in " + bases[c.base].title;
        const std::string archive = dir / ("case" + std::to_string(i) + ".cvp");
        const std::string out = dir / ("out" + std::to_string(i));
        cvtest::write_file(archive, c.packed);
        const auto run =
            cvtest::run_cvpack({"extract", "-q", "--salvage", "-d", out, archive}, dir.path());
        const auto t = cvtest::tally_extraction(bases[c.base], c, out);
        // Only an entry whose header the damage spoiled may come back under
        // a name the archive never held.
        EXPECT_LE(t.invented_tops.size(), c.headers_hit)
            << what << ": made " << (t.invented.empty() ? "" : t.invented.front());
        EXPECT_TRUE(run.status == 0 || run.status == 3 || run.status == 4)
            << what << ": status " << run.status << "\n"
            << run.err;
        if (c.shifts_or_cuts()) {
            EXPECT_TRUE(run.status == 3 && run.err.find(" lost") != std::string::npos)
                << what << ": the damage went unsaid (status " << run.status << ")\n"
                << run.err;
        }
        auto& k = by_kind[c.damage];
        k.untouched += t.untouched;
        k.recovered += t.recovered;
        untouched += t.untouched;
        recovered += t.recovered;
        fs::remove_all(out);
    }
    for (const auto& [kind, t] : by_kind)
        std::printf("salvage, %s: %llu of %llu untouched files back\n", cvtest::damage_name(kind),
                    static_cast<unsigned long long>(t.recovered),
                    static_cast<unsigned long long>(t.untouched));
    EXPECT_GE(static_cast<double>(recovered), 0.99 * static_cast<double>(untouched))
        << recovered << " of " << untouched;

    for (const auto& base : bases) {
        const std::string archive = dir / "sound.cvp";
        cvtest::write_file(archive, base.packed);
        const auto plain =
            cvtest::run_cvpack({"extract", "-q", "-d", dir / "plain", archive}, dir.path());
        const auto salvaged = cvtest::run_cvpack(
            {"extract", "-q", "--salvage", "-d", dir / "salvaged", archive}, dir.path());
        EXPECT_EQ(plain.status, 0) << base.title << plain.err;
        EXPECT_EQ(salvaged.status, 0) << base.title << salvaged.err;
        EXPECT_EQ(cvtest::describe_tree(dir / "salvaged", true),
                  cvtest::describe_tree(dir / "plain", true))
            << base.title;
        fs::remove_all(dir / "plain");
        fs::remove_all(dir / "salvaged");
    }
}

// What the fuzz target holds salvage to, on archives larger than its inputs
// (chunks of 256 KB, searches that look far past the damage): one of each
// kind of damage in the archive with large files.
TEST(Salvage, LargeDamagedArchivesReadTheSameEveryWay) {
    const auto bases = cvtest::salvage_bases();
    const auto cases = cvtest::damaged_archives(bases, 32);
    std::map<cvtest::Damage, bool> done;
    for (const auto& c : cases) {
        if (c.base != 1 || done[c.damage]) continue;
        done[c.damage] = true;
        EXPECT_EQ(cv::fuzzcheck::check_salvage(c.packed.data(), c.packed.size()), "")
            << cvtest::damage_name(c.damage) << " at " << c.offset;
    }
    EXPECT_EQ(done.size(), std::size(cvtest::kDamages));
}

// A packed file stored in another (its chunks kept stored) is only bytes of
// the outer file's data while the framing around it holds: damage next to it,
// which makes the search look back into its last chunk, finds none of its
// entries, whether it lies in one chunk or across several.
TEST(Salvage, APackedFileStoredInsideGivesNoEntriesOfItsOwn) {
    std::vector<PackEntry> inner;
    for (int i = 0; i < 40; i++)
        inner.push_back({.meta = {.name = "INNER\\F" + std::to_string(i)},
                         .data = cvtest::to_bytes(std::string(30 + i, 'x'))});
    const Bytes nested = cvtest::build_packed_file(inner);
    for (const std::size_t chunk : {std::size_t{262144}, std::size_t{2048}}) {
        const std::vector<PackEntry> outer = {
            {.meta = {.name = "BEFORE.TXT"}, .data = cvtest::to_bytes(std::string(3000, 'b'))},
            {.meta = {.name = "NESTED.CVP"}, .data = nested},
            {.meta = {.name = "AFTER.TXT"}, .data = cvtest::to_bytes(std::string(900, 'a'))},
            {.meta = {.name = "LAST.TXT"}, .data = cvtest::to_bytes(std::string(700, 'l'))}};
        const Bytes sound =
            cvtest::build_packed_file(outer, {.chunk_size = chunk, .compress = false});
        const std::size_t after = sound.size() - (308 + 8 + 900) - (308 + 8 + 700);
        ASSERT_EQ(cv::get_le32(sound.data() + after + cv::OFF_FMAGIC), cv::PACK_MAGIC);
        struct Case {
            const char* what;
            Bytes packed;
            std::vector<std::string> paths;
        };
        std::vector<Case> cases = {
            {"sound", sound, {"BEFORE.TXT", "NESTED.CVP", "AFTER.TXT", "LAST.TXT"}}};
        Bytes spoiled = sound;
        std::fill_n(spoiled.begin() + static_cast<long>(after), cv::PACKHDR_SIZE, 0);
        cases.push_back(
            {"the next header zeroed", spoiled, {"BEFORE.TXT", "NESTED.CVP", "LAST.TXT"}});
        Bytes inserted = sound;
        const Bytes junk = cvtest::noise(1000, 4);
        inserted.insert(inserted.begin() + static_cast<long>(after), junk.begin(), junk.end());
        cases.push_back(
            {"junk after it", inserted, {"BEFORE.TXT", "NESTED.CVP", "AFTER.TXT", "LAST.TXT"}});
        for (const auto& c : cases)
            EXPECT_EQ(salvaged_paths(c.packed), c.paths) << c.what << ", chunks of " << chunk;
    }
}

// Nothing in garbage, zeros or a header-shaped pattern over and over (its
// framing never holding; after a byte of junk, so that none stands where the
// first entry would) is taken for an entry: the reading passes over all of it
// as one range.
TEST(Salvage, NoEntriesInGarbageZerosOrFakeHeaders) {
    Bytes fakes = {0xFF};
    for (int i = 0; i < 3000; i++) {
        cvtest::Header h = cvtest::make_header({.meta = {.name = "FAKE.TXT"}});
        cvtest::set_word(h, cv::OFF_FSIZE, 1000);
        cvtest::append_header(fakes, h);
    }
    for (const Bytes& input : {cvtest::noise(1 << 20, 9), Bytes(1 << 20, 0), fakes}) {
        const auto ev =
            cv::archivecheck::push_events(input.data(), input.size(), {}, {.salvage = true});
        ASSERT_EQ(ev.size(), 2u) << cv::archivecheck::describe(ev.front());
        EXPECT_EQ(ev[0].kind, cv::EventKind::lost);
        EXPECT_EQ(ev[0].lost_offset, 0u);
        EXPECT_EQ(ev[0].lost_length, input.size());
        EXPECT_TRUE(ev[0].lost_to_end);
        EXPECT_EQ(ev[1].kind, cv::EventKind::end);
    }
}

// cvpack test --salvage says on standard error and in its JSON document
// which bytes of the archive were passed over, which entries came back in
// part (and what of them is lost) or not at all, and the totals; status 3.
TEST(Salvage, TestReportsWhatIsLost) {
    const Spoilable s = six_files();
    TempDir dir;
    cvtest::write_file(dir / "x.cvp", spoiled(s));
    const auto r = cvtest::run_cvpack({"test", "--salvage", "--json", "x.cvp"}, dir.path());
    EXPECT_EQ(r.status, 3) << r.err;
    const std::uint64_t b_lost = s.at.at("B.TXT") + 308 + 1008, e_lost = s.at.at("E.TXT") + 308;
    const auto doc = nlohmann::json::parse(r.out);
    const auto& sv = doc["salvage"];
    ASSERT_EQ(sv["lost"].size(), 2u) << r.out;
    EXPECT_EQ(sv["lost"][0]["offset"], b_lost);
    EXPECT_EQ(sv["lost"][0]["length"], s.at.at("D.TXT") - b_lost);
    EXPECT_EQ(sv["lost"][1]["offset"], e_lost);
    EXPECT_EQ(sv["lost"][1]["length"], s.at.at("F.TXT") - e_lost);
    ASSERT_EQ(sv["entries"].size(), 2u);
    EXPECT_EQ(sv["entries"][0]["name"], "B.TXT");
    EXPECT_EQ(sv["entries"][0]["recovery"], "partly");
    EXPECT_EQ(sv["entries"][0]["lost"],
              nlohmann::json::parse(R"([{"offset":1000,"length":1500}])"));
    EXPECT_EQ(sv["entries"][1]["name"], "E.TXT");
    EXPECT_EQ(sv["entries"][1]["recovery"], "lost");
    EXPECT_EQ(sv["totals"],
              nlohmann::json::parse(
                  R"({"entries":5,"whole":3,"partly":1,"lost":1,"lost_bytes":)" +
                  std::to_string(s.at.at("D.TXT") - b_lost + s.at.at("F.TXT") - e_lost) + "}"));
    EXPECT_EQ(doc["archive"]["status"]["code"], "damaged");
    for (const std::string& line :
         {"x.cvp: bytes " + std::to_string(b_lost) + " to " + std::to_string(s.at.at("D.TXT") - 1) +
              " (" + std::to_string(s.at.at("D.TXT") - b_lost) +
              " bytes) of the packed file lost: ",
          std::string("x.cvp: B.TXT: recovered in part; bytes 1000 to 2499 of 2500 bytes lost"),
          std::string("x.cvp: E.TXT: lost"),
          std::string("x.cvp: salvaged 5 entries: 3 whole, 1 in part, 1 lost;")})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
}

// cvpack extract --salvage makes what came: a file that lost chunks keeps
// the ones that came at their offsets and holes for the rest, without the
// archive's date or attributes; one of which nothing came is not made; a
// damaged one never replaces a file standing there.  Status 3.
TEST(Salvage, ExtractMakesWhatCameAndReplacesNothing) {
    const Spoilable s = six_files();
    TempDir dir;
    cvtest::write_file(dir / "x.cvp", spoiled(s));
    fs::create_directory(dir / "again");
    cvtest::write_file(dir / "again/B.TXT", cvtest::to_bytes("an older B"));
    for (const char* folder : {"out", "again"}) {
        const auto r =
            cvtest::run_cvpack({"extract", "-q", "--salvage", "-d", folder, "x.cvp"}, dir.path());
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("salvaged 5 entries"), std::string::npos) << r.err;
    }
    const Bytes b = cvtest::read_file(dir / "out/B.TXT");
    Bytes want = cvtest::noise(2500, 'B');
    std::fill(want.begin() + 1000, want.end(), 0);
    EXPECT_EQ(b, want);
    struct stat st;
    ASSERT_EQ(stat((dir / "out/B.TXT").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1500000000);  // written now, not in 1996
    EXPECT_EQ(cvtest::user_xattrs(dir / "out/B.TXT").count("user.DOSATTRIB"), 0u);
    ASSERT_EQ(stat((dir / "out/A.TXT").c_str(), &st), 0);
    EXPECT_LT(st.st_mtime, 1000000000);  // whole: dated as stored
    EXPECT_FALSE(fs::exists(dir / "out/E.TXT"));
    EXPECT_FALSE(fs::exists(dir / "out/C.TXT"));
    EXPECT_EQ(cvtest::read_file(dir / "out/F.TXT"), cvtest::noise(2500, 'F'));
    EXPECT_EQ(cvtest::read_file(dir / "again/B.TXT"), cvtest::to_bytes("an older B"));
}
