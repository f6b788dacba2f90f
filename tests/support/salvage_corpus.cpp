/*
 * Makes sample archives, damages copies of them in known ways, and measures how much of an archive
 * an extraction got back. The base archives record where each entry begins and ends, and
 * damaged_archives uses those offsets to mark which entries a change reached. tally_extraction
 * then expects the files that were not reached to be on disk byte for byte, and lists paths the
 * archive never held. Choices come from generators with fixed seeds, so adding, removing or moving
 * a draw changes what is drawn after it.
 */
#include "support/salvage_corpus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "cv/fea2list.h"

namespace cvtest {

namespace {

// A small generator of our own, so that the archives do not depend on the
// standard library's distributions.
class Draw {
  public:
    // The state must not be 0, or the shifts below would give 0 for ever; the seeds used here,
    // 1995 and 2003, do not lead to it.
    explicit Draw(std::uint64_t seed) : s_(seed * 2654435761u + 1) {}
    std::uint64_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }
    // n must not be 0, as it is the divisor.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // Both ends are included: between(1, 255) is 1 + below(255), so 1 to 255.
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }

  private:
    std::uint64_t s_;
};

// Text that compresses as text does.
Bytes prose(std::size_t n, Draw& draw) {
    static const char* const words[] = {
        "the",    "packed",  "file",   "holds",   "OS/2",   "entries", "with", "their",
        "EAs",    "and",     "dates",  "folder",  "system", "config",  "sys",  "readme",
        "manual", "chapter", "driver", "install", "disk",   "printer", "font", "desktop"};
    Bytes b;
    while (b.size() < n) {
        const char* w = words[draw.below(std::size(words))];
        b.insert(b.end(), w, w + std::char_traits<char>::length(w));
        b.push_back(draw.below(12) == 0 ? '\n' : ' ');
    }
    // The loop stops at or past n bytes, so the last word may be cut to get the exact length.
    b.resize(n);
    return b;
}

// Collects an archive together with the record of what is in it. The begin and end offsets enclose
// the whole entry: header, chunks and EA block.
struct Builder {
    BaseArchive archive;
    void add(cv::EntryMeta meta, Bytes data = {}) {
        // The data is copied here because the original is moved into the packed entry below, while
        // the record needs it later to compare with the extracted file.
        BaseEntry e{.name = meta.name, .directory = meta.directory(), .data = data};
        e.begin = archive.packed.size();
        // A fixed date keeps the time of the run out of the archive's bytes.
        meta.fyear = 15;
        meta.fmonth = 6;
        meta.fday = 1;
        meta.fhour = 12;
        append_entry(archive.packed, {.meta = meta, .data = std::move(data)},
                     {.chunk_size = 262144});
        e.end = archive.packed.size();
        archive.entries.push_back(std::move(e));
    }
    void folder(const std::string& name, std::vector<cv::Fea2Item> eas = {}) {
        add({.name = name, .is_directory = true, .eas = std::move(eas)});
    }
    void file(const std::string& name, Bytes data, std::vector<cv::Fea2Item> eas = {}) {
        add({.name = name, .fattr = 0x20, .eas = std::move(eas)}, std::move(data));
    }
};

// The first EA is present in each list, the second in about half and the third in about a third.
// The third's noise has a fixed seed, so two such values differ in length and the shorter is a
// prefix of the longer.
std::vector<cv::Fea2Item> some_eas(Draw& draw) {
    std::vector<cv::Fea2Item> eas;
    eas.push_back({.name = ".TYPE", .value = cv::ea_ascii_value("Plain Text")});
    if (draw.below(2) == 0)
        eas.push_back({.name = ".COMMENTS", .value = cv::ea_ascii_value("kept on a floppy")});
    if (draw.below(3) == 0)
        eas.push_back({.flags = cv::FEA_NEEDEA,
                       .name = "APP.SETTINGS",
                       .value = cv::ea_binary_value(noise(draw.between(10, 1500), 3))});
    return eas;
}

}  // namespace

std::vector<BaseArchive> salvage_bases() {
    std::vector<BaseArchive> bases;
    // One generator serves the four archives in turn, so a change to an early one alters the
    // contents of those after it.
    Draw draw(1995);
    {
        Builder b;
        b.archive.title = "small text files in folders";
        for (const char* dir : {"DOCS", "NOTES", "SRC"}) {
            b.folder(dir);
            for (int i = 0; i < 20; i++)
                b.file(std::string(dir) + "\\FILE" + std::to_string(i) + ".TXT",
                       prose(draw.between(30, 3000), draw));
        }
        b.file("EMPTY.DAT", {});
        bases.push_back(std::move(b.archive));
    }
    {
        Builder b;
        b.archive.title = "a mix: files of several chunks, stored ones, empty folders";
        b.folder("BIG");
        // At 262144 bytes a chunk, 700000 bytes need three chunks and the 300000 of noise below
        // need two.
        b.file("BIG\\MANUAL.TXT", prose(700000, draw));
        b.file("BIG\\IMAGE.BIN", noise(300000, 11));
        b.folder("MIX");
        for (int i = 0; i < 12; i++)
            b.file("MIX\\T" + std::to_string(i) + ".TXT", prose(draw.between(1000, 40000), draw));
        for (int i = 0; i < 6; i++)
            b.file("MIX\\N" + std::to_string(i) + ".BIN",
                   noise(draw.between(100, 20000), static_cast<std::uint32_t>(20 + i)));
        b.folder("MIX\\EMPTY");
        b.folder("OTHER");
        b.file("OTHER\\LAST.TXT", prose(5000, draw));
        bases.push_back(std::move(b.archive));
    }
    {
        Builder b;
        b.archive.title = "many tiny files";
        for (int d = 0; d < 10; d++) {
            const std::string dir = "D" + std::to_string(d);
            b.folder(dir);
            for (int i = 0; i < 20; i++)
                b.file(dir + "\\F" + std::to_string(i), prose(draw.between(10, 200), draw));
        }
        bases.push_back(std::move(b.archive));
    }
    {
        Builder b;
        b.archive.title = "entries with EAs";
        for (int d = 0; d < 3; d++) {
            const std::string dir = "DESKTOP" + std::to_string(d);
            b.folder(dir, some_eas(draw));
            for (int i = 0; i < 12; i++)
                b.file(dir + "\\ITEM" + std::to_string(i) + ".INI",
                       prose(draw.between(20, 6000), draw), some_eas(draw));
        }
        bases.push_back(std::move(b.archive));
    }
    return bases;
}

const char* damage_name(Damage d) {
    switch (d) {
        case Damage::flip:
            return "a changed byte";
        case Damage::zero_sector:
            return "a zeroed sector";
        case Damage::deletion:
            return "bytes taken out";
        case Damage::insertion:
            return "bytes put in";
        case Damage::cut:
            return "cut short";
    }
    return "?";
}

// Makes per_kind archives for each kind of damage. Neither bases nor any base's packed bytes may
// be empty, since both sizes are used as divisors.
std::vector<DamagedArchive> damaged_archives(const std::vector<BaseArchive>& bases, int per_kind) {
    std::vector<DamagedArchive> out;
    Draw draw(2003);
    std::size_t next_base = 0;
    for (const Damage kind : kDamages) {
        for (int i = 0; i < per_kind; i++) {
            // The count runs on from one kind to the next, so the bases are used evenly: with four
            // bases and five per kind, the first kind takes 0, 1, 2, 3, 0 and the second starts at
            // 1.
            const std::size_t bi = next_base++ % bases.size();
            const BaseArchive& base = bases[bi];
            // Every offset where an entry begins or ends. Damage that fits these exactly could
            // remove whole entries and leave a well-formed archive.
            std::set<std::uint64_t> bounds;
            for (const auto& e : base.entries) bounds.insert(e.begin), bounds.insert(e.end);
            DamagedArchive d{.base = bi, .damage = kind};
            Bytes p = base.packed;
            const std::uint64_t n = p.size();
            std::uint64_t at = draw.below(n);
            switch (kind) {
                case Damage::flip:
                    // The XOR value is never 0, so the byte is sure to change.
                    p[at] ^= static_cast<std::uint8_t>(draw.between(1, 255));
                    d.length = 1;
                    break;
                case Damage::zero_sector:
                    // Rounds down to a multiple of 512: 1300 becomes 1024. The last sector may be
                    // shorter, hence the minimum below.
                    at &= ~std::uint64_t{511};
                    d.length = std::min<std::uint64_t>(512, n - at);
                    std::fill_n(p.begin() + static_cast<long>(at), d.length, 0);
                    break;
                case Damage::deletion:
                    d.length = std::min<std::uint64_t>(draw.between(1, 4096), n - at);
                    // If both ends lie on entry boundaries, whole entries would disappear without
                    // a trace of damage, so one byte of the following entry goes too.
                    if (bounds.count(at) && bounds.count(at + d.length) && at + d.length < n)
                        d.length++;
                    p.erase(p.begin() + static_cast<long>(at),
                            p.begin() + static_cast<long>(at + d.length));
                    break;
                case Damage::insertion: {
                    d.length = draw.between(1, 4096);
                    const Bytes junk = noise(d.length, static_cast<std::uint32_t>(draw.next()));
                    p.insert(p.begin() + static_cast<long>(at), junk.begin(), junk.end());
                    break;
                }
                case Damage::cut:
                    // A cut at 0 would leave nothing, and one on a boundary would leave a sound
                    // but shorter archive; one byte more leaves an entry unfinished.
                    if (at == 0 || bounds.count(at)) at++;
                    d.length = n - at;
                    p.resize(at);
                    break;
            }
            d.offset = at;
            // Offsets here are those of the undamaged base, whatever the damage did to positions
            // in the copy.
            for (const auto& e : base.entries) {
                const std::uint64_t lo = d.offset, hi = d.offset + d.length;
                bool touched = false;
                switch (kind) {
                    case Damage::insertion:
                        // Bytes put in exactly at an entry's start or end only move it or its
                        // neighbour, so neither counts as touched.
                        touched = lo > e.begin && lo < e.end;
                        break;
                    case Damage::cut:
                        // A cut loses everything from lo on, so entries that lie wholly behind it
                        // are touched as well.
                        touched = lo < e.end;
                        break;
                    default:
                        // Ranges include their start and exclude their end: ten bytes changed at
                        // 990 have hi = 1000 and do not touch an entry that begins at 1000.
                        touched = lo < e.end && hi > e.begin;
                        break;
                }
                // Pushed once per entry, in order, so that tally_extraction can use the same index
                // for touched and entries.
                d.touched.push_back(touched);
                const std::uint64_t header_end = e.begin + cv::PACKHDR_SIZE;
                // The same tests limited to the header's bytes. A cut counts no header, even where
                // it falls inside one.
                if (kind == Damage::insertion ? lo > e.begin && lo < header_end
                    : kind == Damage::cut     ? false
                                              : lo < header_end && hi > e.begin)
                    d.headers_hit++;
            }
            d.packed = std::move(p);
            out.push_back(std::move(d));
        }
    }
    return out;
}

SalvageTally tally_extraction(const BaseArchive& base, const DamagedArchive& damaged,
                              const std::string& folder) {
    namespace fs = std::filesystem;
    SalvageTally t;
    // Paths the archive accounts for, with their parent folders: DOCS\FILE1.TXT adds both DOCS and
    // DOCS/FILE1.TXT. Damaged entries are included, so a partly extracted file is not taken for an
    // invented one.
    std::set<std::string> held;
    for (const auto& e : base.entries) {
        std::string path = e.name;
        std::replace(path.begin(), path.end(), '\\', '/');
        for (std::size_t k = path.find('/'); k != std::string::npos; k = path.find('/', k + 1))
            held.insert(path.substr(0, k));
        held.insert(path);
    }
    for (std::size_t i = 0; i < base.entries.size(); i++) {
        const BaseEntry& e = base.entries[i];
        // Folders are not scored, and neither are damaged files, whatever was extracted for them.
        if (e.directory || damaged.touched[i]) continue;
        t.untouched++;
        std::string path = e.name;
        std::replace(path.begin(), path.end(), '\\', '/');
        const std::string on_disk = folder + "/" + path;
        // A missing file has already been counted in untouched, so it lowers the share recovered.
        if (!fs::is_regular_file(on_disk)) continue;
        std::ifstream f(on_disk, std::ios::binary);
        const Bytes got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The whole contents must match; EAs and dates are not compared.
        if (got == e.data) t.recovered++;
    }
    std::error_code ec;
    // With the error code form, a folder that cannot be opened gives the end iterator, so the loop
    // does not run and nothing is listed as invented.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), folder).string();
        if (held.count(rel)) continue;
        t.invented.push_back(rel);
        const std::string parent = fs::path(rel).parent_path().string();
        // Keeps the topmost path of an invented tree: for a strange folder X holding X/A, X has no
        // parent and is listed, while X/A is left out because X is not a held path.
        if (parent.empty() || held.count(parent)) t.invented_tops.push_back(rel);
    }
    return t;
}

}  // namespace cvtest
