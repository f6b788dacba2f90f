// Writes the seed corpora of the fuzz targets:
//   mkseeds CORPUS_DIR
// into CORPUS_DIR/<target>/.  The seeds are fixed, so the files come out the
// same every time; each is small and reaches one corner of the format.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "cv/fea2list.h"
#include "support/iconbuild.h"
#include "support/packbuild.h"
#include "support/streamwriter.h"

namespace {

using cvtest::Bytes;
using cvtest::IconSpec;

using cvtest::StreamWriter;

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void write(const std::string& dir, const std::string& name, const Bytes& data) {
    const std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() ||
        std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

std::string subdir(const std::string& root, const std::string& name) {
    const std::string dir = root + "/" + name;
    mkdir(dir.c_str(), 0755);
    return dir;
}

Bytes text(std::size_t n) {
    const std::string line = "Unpacking file DOCS\\README.TXT\r\nCreating Directory DOCS\r\n";
    Bytes b;
    while (b.size() < n) b.push_back(static_cast<std::uint8_t>(line[b.size() % line.size()]));
    return b;
}

using cvtest::noise;

// The three letters abc and a copy of six at distance three.
Bytes abc_stream(int litmode) {
    return StreamWriter(static_cast<std::uint8_t>(litmode), 6)
        .literal('a')
        .literal('b')
        .literal('c')
        .copy(6, 3)
        .end()
        .bytes();
}

void explode_seeds(const std::string& dir) {
    // Control bytes: the number of piece sizes, the work area's fill, the sizes.
    const Bytes whole = {0x00, 0x00};
    const Bytes bytewise = {0x02, 0xFF, 0x04, 0x00};  // 5 bytes first, then 1 at a time
    write(dir, "abc-binary", cat(whole, abc_stream(0)));
    write(dir, "abc-ascii-bytewise", cat(bytewise, abc_stream(1)));
    write(dir, "empty-data-padded", cat(whole, {0x00, 0x06, 0x01, 0xFF, 0x00}));
    write(dir, "bad-dictbits", cat(whole, {0x02, 0x07, 0x00, 0x00, 0x00}));
    write(dir, "cut-short", cat(whole, {0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01}));
    // Long copies across block boundaries, for every dictionary size.
    for (int dictbits = 4; dictbits <= 6; dictbits++) {
        StreamWriter w(0, static_cast<std::uint8_t>(dictbits));
        for (int i = 0; i < 40; i++) w.literal(static_cast<std::uint8_t>(i * 7));
        for (int i = 0; i < 20; i++) w.copy(518 - i, 1 + (i * 97) % (64u << dictbits));
        w.copy(2, 256).copy(3, 64u << dictbits);
        write(dir, "copies-dict" + std::to_string(dictbits),
              cat({0x01, 0x00, 0xE0}, w.end().bytes()));
    }
    // Every byte value in the literal code.
    StreamWriter all(1, 5);
    for (int b = 0; b < 256; b++) all.literal(static_cast<std::uint8_t>(b));
    write(dir, "ascii-every-byte", cat({0x03, 0x11, 0xC8, 0x02, 0x07}, all.end().bytes()));
}

void roundtrip_seeds(const std::string& dir) {
    // Control bytes: litmode and dictbits, level, piece size.
    write(dir, "text-binary-4096", cat({0x04, 0x05, 0xFF}, text(9000)));
    write(dir, "text-ascii-1024", cat({0x01, 0x00, 0x03}, text(3000)));
    write(dir, "zeros-ascii-2048", cat({0x03, 0x08, 0x10}, Bytes(5000, 0)));
    write(dir, "noise-binary-2048", cat({0x02, 0x02, 0xC0}, noise(2000, 7)));
    write(dir, "one-byte", {0x00, 0x00, 0x00, 0x41});
    write(dir, "empty", {0x00, 0x00, 0x00});
}

void ealist_seeds(const std::string& dir) {
    const Bytes list = cv::build_fea2list(
        {{.name = ".LONGNAME", .value = cv::ea_ascii_value("A long name")},
         {.flags = cv::FEA_NEEDEA, .name = "APP.KEY", .value = cv::ea_binary_value(noise(9, 5))},
         {.name = "EMPTY"}});
    write(dir, "three", list);
    write(dir, "empty-list", {4, 0, 0, 0});
    write(dir, "trailing-bytes", cat(list, {1, 2, 3}));
    // Unaligned: the second entry right after the first one's value.
    write(dir, "unaligned",
          {26, 0, 0, 0, 11, 0, 0, 0, 0, 1, 1, 0, 'A', 0, 'x', 0, 0, 0, 0, 0, 1, 2, 0, 'B', 0, 'y'});
    Bytes past = list;
    past[0] += 40;  // cbList past the block
    write(dir, "cblist-past-block", past);
    Bytes back = list;
    back[4] = 4;  // the next entry would start inside this one
    write(dir, "next-inside", back);
}

// Packed files for the targets that take whole ones: unpack and convert.
std::vector<std::pair<std::string, Bytes>> packed_seeds() {
    std::vector<std::pair<std::string, Bytes>> seeds;
    const auto write = [&](const std::string&, const std::string& name, const Bytes& b) {
        seeds.emplace_back(name, b);
    };
    const std::string dir;
    const Bytes eas = {20, 0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 0, 'A', 'B', 'C', 'D', 0, 'x', 'y', 'z'};
    cvtest::PackOptions small{.chunk_size = 700};
    write(dir, "tree",
          cvtest::build_packed_file(
              {{.meta = {.name = "DOCS", .is_directory = true}, .raw_eas = eas},
               {.meta = {.name = "DOCS\\README.TXT"}, .data = text(2000), .raw_eas = eas},
               {.meta = {.name = "DOCS\\SUB/", .is_directory = true}},
               {.meta = {.name = "docs\\sub\\NOISE.BIN"}, .data = noise(900, 3)},
               {.meta = {.name = "EMPTY.DAT", .fattr = 0x21}},
               {.meta = {.name = "CRLF.TXT\r\n"}, .data = cvtest::to_bytes("x")}},
              small));
    // One stored chunk and one compressed by hand (with a byte to spare, so
    // that its stored size differs from its original size).
    Bytes hand;
    cvtest::PackEntry f{.meta = {.name = "ABC.TXT"}};
    cvtest::Header h = cvtest::make_header(f);
    cvtest::set_word(h, cv::OFF_FSIZE, 12);
    cvtest::append_header(hand, h);
    cvtest::append_chunk(hand, 3, 3, cvtest::to_bytes("xyz"));
    const Bytes stream = cat(abc_stream(1), {0});
    cvtest::append_chunk(hand, 9, static_cast<std::int32_t>(stream.size()), stream);
    write(dir, "compressed-chunk", hand);
    write(dir, "traversal",
          cvtest::build_packed_file({{.meta = {.name = "..\\outside\\sentinel"}, .data = {1}},
                                     {.meta = {.name = "C:\\ABS.TXT"}, .data = {2}},
                                     {.meta = {.name = "A\\..\\..\\B", .is_directory = true}}}));
    Bytes cut = cvtest::build_packed_file({{.meta = {.name = "F"}, .data = text(100)}});
    cut.resize(cut.size() - 10);
    write(dir, "cut-in-chunk", cut);
    return seeds;
}

void unpack_seeds(const std::string& dir) {
    for (const auto& [name, bytes] : packed_seeds()) write(dir, name, bytes);
}

// The first byte picks the output (bit 0: tar, else zip); the rest is the
// packed file.  Beside the unpacker's seeds, one with a name beyond ASCII
// and an EA block too large for a zip extra field.
void convert_seeds(const std::string& dir) {
    auto seeds = packed_seeds();
    seeds.emplace_back(
        "codepage-and-big-eas",
        cvtest::build_packed_file({{.meta = {.name = "R\x82SUM\x82\\\x8E.TXT",
                                             .eas = {{.name = "A", .value = noise(40000, 4)},
                                                     {.name = "B", .value = noise(40000, 5)}}},
                                    .data = text(300)}}));
    for (const auto& [name, bytes] : seeds) {
        write(dir, "zip-" + name, cat({0}, bytes));
        write(dir, "tar-" + name, cat({1}, bytes));
    }
}

// Damaged and sound packed files for the push reader.  The overflow one is a
// stream of long copies that expands beyond what a chunk may hold.
void pushsplit_seeds(const std::string& dir) {
    const Bytes eas = {20, 0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 0, 'A', 'B', 'C', 'D', 0, 'x', 'y', 'z'};
    const Bytes tree = cvtest::build_packed_file(
        {{.meta = {.name = "DOCS", .is_directory = true}, .raw_eas = eas},
         {.meta = {.name = "DOCS\\README.TXT"}, .data = text(900), .raw_eas = eas},
         {.meta = {.name = "NOISE.BIN"}, .data = noise(400, 9)},
         {.meta = {.name = "EMPTY.DAT"}, .raw_eas = eas}},
        {.chunk_size = 300});
    write(dir, "tree", tree);
    Bytes cut = tree;
    cut.resize(cut.size() - 7);
    write(dir, "cut-in-ea-block", cut);
    write(dir, "cut-in-header", cat(tree, Bytes(tree.begin(), tree.begin() + 150)));
    // A short decode, a chunk past the file's size, then nothing more.
    Bytes sizes;
    cvtest::Header h = cvtest::make_header({.meta = {.name = "F.TXT"}});
    cvtest::set_word(h, cv::OFF_FSIZE, 20);
    cvtest::append_header(sizes, h);
    cvtest::append_chunk(sizes, 12, static_cast<std::int32_t>(abc_stream(0).size()), abc_stream(0));
    cvtest::append_chunk(sizes, 10, 10, text(10));
    write(dir, "short-then-past-size", sizes);
    StreamWriter w(0, 6);
    w.literal('a');
    for (int i = 0; i < 2000; i++) w.copy(518, 1);
    const Bytes stream = w.end().bytes();
    Bytes overflow;
    cvtest::set_word(h, cv::OFF_FSIZE, 1000000);
    cvtest::append_header(overflow, h);
    cvtest::append_chunk(overflow, 1000000, static_cast<std::int32_t>(stream.size()), stream);
    write(dir, "overflow", overflow);
    Bytes unsigned_entry = tree;
    unsigned_entry[cv::PACKHDR_SIZE + eas.size() + cv::OFF_FMAGIC] = 0xA4;
    write(dir, "bad-signature-second", unsigned_entry);
}

// Packed files damaged in each way salvage meets: a size in a header spoiled
// (an EA block that swallows the entries after it), a sector zeroed, bytes
// taken out across a header and inside a chunk, bytes put in, a cut, the
// header after a stored packed file zeroed, header-shaped patterns, and an
// entry in garbage.
void salvage_seeds(const std::string& dir) {
    const Bytes eas = {20, 0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 0, 'A', 'B', 'C', 'D', 0, 'x', 'y', 'z'};
    const Bytes inner = cvtest::build_packed_file({{.meta = {.name = "IN\\A"}, .data = text(60)},
                                                   {.meta = {.name = "IN\\B"}, .data = text(70)}});
    std::vector<cvtest::PackEntry> entries = {
        {.meta = {.name = "DOCS", .is_directory = true}, .raw_eas = eas},
        {.meta = {.name = "DOCS\\README.TXT"}, .data = text(2500), .raw_eas = eas},
        {.meta = {.name = "NOISE.BIN"}, .data = noise(900, 9)}};
    for (int i = 0; i < 5; i++)
        entries.push_back({.meta = {.name = "T" + std::to_string(i)}, .data = text(40 + i)});
    Bytes base = cvtest::build_packed_file(entries, {.chunk_size = 700});
    cvtest::append_entry(base, {.meta = {.name = "NESTED.CVP"}, .data = inner},
                         {.chunk_size = 200, .compress = false});
    const std::size_t after_nested = base.size();
    cvtest::append_entry(base, {.meta = {.name = "AFTER.TXT"}, .data = text(300)});
    cvtest::append_entry(base, {.meta = {.name = "EMPTY", .is_directory = true}, .raw_eas = eas});
    write(dir, "sound", base);

    Bytes p = base;
    // T0's header: an EA block of 2,000 bytes it does not have.
    const std::size_t t0 =
        cvtest::build_packed_file({entries.begin(), entries.begin() + 3}, {.chunk_size = 700})
            .size();
    cv::put_le32(p.data() + t0 + cv::OFF_FEASIZE, 2000);
    write(dir, "ea-size-spoiled", p);
    p = base;
    std::fill_n(p.begin() + 512, 512, 0);
    write(dir, "zeroed-sector", p);
    p = base;
    p.erase(p.begin() + static_cast<long>(t0) - 100, p.begin() + static_cast<long>(t0) + 150);
    write(dir, "taken-out-across-a-header", p);
    p = base;
    p.erase(p.begin() + 1500, p.begin() + 1560);
    write(dir, "taken-out-in-a-chunk", p);
    p = base;
    const Bytes junk = noise(300, 5);
    p.insert(p.begin() + 2000, junk.begin(), junk.end());
    write(dir, "put-in", p);
    p = base;
    p.resize(after_nested - 50);
    write(dir, "cut-in-a-chunk", p);
    p = base;
    std::fill_n(p.begin() + static_cast<long>(after_nested), cv::PACKHDR_SIZE, 0);
    write(dir, "after-a-stored-packed-file", p);
    Bytes fakes = {0xFF};
    for (int i = 0; i < 30; i++) {
        cvtest::Header h = cvtest::make_header({.meta = {.name = "FAKE"}});
        cvtest::set_word(h, cv::OFF_FSIZE, 1000);
        cvtest::append_header(fakes, h);
    }
    write(dir, "fake-headers", fakes);
    // Found well before the end: the search takes no more than it needs.
    Bytes found = noise(500, 6);
    for (int i = 0; i < 8; i++)
        cvtest::append_entry(found,
                             {.meta = {.name = "FOUND" + std::to_string(i)}, .data = text(700)});
    write(dir, "entries-in-garbage", cat(found, noise(500, 7)));
    // Damage again in the bytes read a second time after the first.
    p = base;
    std::fill_n(p.begin() + static_cast<long>(t0) + 400, cv::PACKHDR_SIZE, 0);
    p.erase(p.begin() + static_cast<long>(t0) - 100, p.begin() + static_cast<long>(t0) - 40);
    write(dir, "damage-twice", p);
}

// Writer inputs: options, then entries (see check_writeread).
Bytes writer_entry(bool directory, const std::string& name, std::uint8_t stamp, std::uint16_t size,
                   const Bytes& pattern, const Bytes& eas) {
    Bytes b = {static_cast<std::uint8_t>(directory | name.size() << 1)};
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(stamp);
    b.push_back(static_cast<std::uint8_t>(size));
    b.push_back(static_cast<std::uint8_t>(size >> 8));
    b.push_back(static_cast<std::uint8_t>(pattern.size()));
    b.insert(b.end(), pattern.begin(), pattern.end());
    b.push_back(static_cast<std::uint8_t>(eas.size()));
    b.insert(b.end(), eas.begin(), eas.end());
    return b;
}

void writeread_seeds(const std::string& dir) {
    const Bytes eas = {20, 0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 0, 'A', 'B', 'C', 'D', 0, 'x', 'y', 'z'};
    const Bytes entries =
        cat(cat(writer_entry(true, "DOCS", 7, 0, {}, eas),
                writer_entry(false, "DOCS\\A.TXT", 40, 5000, cvtest::to_bytes("ab cd "), eas)),
            cat(writer_entry(false, "NOISE", 9, 3000, {}, {}),
                writer_entry(false, "EMPTY", 200, 0, {}, {1, 2, 3})));
    // Chunk size, compression byte, threads and piece size.
    write(dir, "chunks-100-level6", cat({99, 0x59, 0x06}, entries));
    write(dir, "chunks-4096-two-threads", cat({203, 0x51, 0x21}, entries));
    write(dir, "chunks-1-stored", cat({0, 0x00, 0x00}, entries));
    write(dir, "level9-ascii", cat({63, 0x8B, 0x40}, entries));
    write(dir, "refused-empty-name",
          cat({50, 0x61, 0x01}, cat(writer_entry(false, "OK", 1, 300, {}, {}),
                                    writer_entry(false, "", 1, 10, {}, {}))));
}

// The size asked for, then an icon file: each kind, both header forms, a
// bitmap array, and ones that lie about their sizes.
void icon_seeds(const std::string& dir) {
    using cvtest::sample_icon;
    write(dir, "ic-1x", cat({0}, cvtest::icon_file(sample_icon("IC", 8, 8, 1, true))));
    write(dir, "pt-2x", cat({0}, cvtest::icon_file(sample_icon("PT", 5, 3, 1, false))));
    write(dir, "bm-24", cat({0}, cvtest::icon_file(sample_icon("BM", 3, 2, 24, false))));
    IconSpec cp = sample_icon("CP", 6, 4, 8, false);
    cp.cbfix = 64;
    write(dir, "cp-8-64", cat({0}, cvtest::icon_file(cp)));
    const Bytes array = cvtest::icon_array({sample_icon("CI", 16, 16, 4, true, 1),
                                            sample_icon("CI", 8, 8, 1, false, 2),
                                            sample_icon("IC", 12, 12, 1, true, 3)});
    write(dir, "ba-three", cat({0}, array));
    write(dir, "ba-asks-for-8", cat({8}, array));
    // The second image's offNext turns back to the start.
    Bytes back = array;
    const std::size_t second = back[6] | back[7] << 8;
    back[second + 6] = 1;
    write(dir, "ba-chain-turns-back", cat({0}, back));
    Bytes giant = cvtest::icon_file(sample_icon("CI", 4, 4, 4, false));
    giant[18] = giant[19] = giant[20] = 0xFF;  // cx of the mask: 16 million
    write(dir, "ci-giant", cat({0}, giant));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkseeds CORPUS_DIR\n");
        return 1;
    }
    const std::string root = argv[1];
    mkdir(root.c_str(), 0755);
    explode_seeds(subdir(root, "explode"));
    roundtrip_seeds(subdir(root, "roundtrip"));
    ealist_seeds(subdir(root, "ealist"));
    unpack_seeds(subdir(root, "unpack"));
    pushsplit_seeds(subdir(root, "pushsplit"));
    salvage_seeds(subdir(root, "salvage"));
    writeread_seeds(subdir(root, "writeread"));
    convert_seeds(subdir(root, "convert"));
    icon_seeds(subdir(root, "icon"));
    return 0;
}
