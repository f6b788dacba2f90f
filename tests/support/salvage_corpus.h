// Damaged packed files for measuring salvage, the same every time: archives
// written as cvpack create writes them (the writer, its default chunk size
// and level) from fixed trees, each damaged once in one of the ways old media
// damage files, with which entries the damage touched; and the tally of what
// an extraction of one gave back.  The test suite and the benchmark measure
// the same archives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/packbuild.h"

namespace cvtest {

struct BaseEntry {
    std::string name;  // stored, '\' between components
    bool directory = false;
    Bytes data;
    std::uint64_t begin = 0, end = 0;  // its bytes in the packed file, header to EA block
};

struct BaseArchive {
    std::string title;
    Bytes packed;
    std::vector<BaseEntry> entries;
};

// Four trees: small text files in folders, a mix with files of several
// chunks and stored (incompressible) ones, many tiny files, and entries that
// carry EAs.  Names are plain ASCII, so each is its own path on disk.
std::vector<BaseArchive> salvage_bases();

enum class Damage {
    flip,         // one byte changed
    zero_sector,  // a 512-byte sector, on a 512-byte boundary, made zeros
    deletion,     // 1 to 4096 bytes taken out
    insertion,    // 1 to 4096 bytes of noise put in
    cut,          // the file ends early
};
constexpr Damage kDamages[] = {Damage::flip, Damage::zero_sector, Damage::deletion,
                               Damage::insertion, Damage::cut};
const char* damage_name(Damage d);

struct DamagedArchive {
    std::size_t base = 0;
    Damage damage{};
    std::uint64_t offset = 0, length = 0;
    Bytes packed;
    std::vector<bool> touched;  // for each entry of the base: the damage lies in its bytes
    // Entries whose header the damage lies in: each may come back under a
    // name spoiled with its header, since nothing in the format can tell.
    std::size_t headers_hit = 0;
    // The damage moves the framing or ends it: the run must say so.  (A
    // changed byte may lie in stored bytes, where nothing can see it.)
    bool shifts_or_cuts() const {
        return damage == Damage::deletion || damage == Damage::insertion || damage == Damage::cut;
    }
};

// `per_kind` archives with each kind of damage, over the bases in turn, at
// places drawn from a fixed seed.  A cut or a deletion never falls exactly
// on entry boundaries (that leaves a shorter sound archive, which nothing
// could tell from the whole one).
std::vector<DamagedArchive> damaged_archives(const std::vector<BaseArchive>& bases, int per_kind);

// What an extraction of a damaged archive into `folder` gave, against its
// base: the untouched files, how many of them are there byte for byte, and
// every path there that the archive never held (a name nor a folder of
// one), those not inside another such one apart.
struct SalvageTally {
    std::uint64_t untouched = 0, recovered = 0;
    std::vector<std::string> invented, invented_tops;
};
SalvageTally tally_extraction(const BaseArchive& base, const DamagedArchive& damaged,
                              const std::string& folder);

}  // namespace cvtest
