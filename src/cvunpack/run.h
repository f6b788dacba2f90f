// The cvunpack program as a call: what another program (a test, a fuzzer)
// needs to run it in place.  Including this brings in none of the program's
// console conventions.
#pragma once

#include "cv/archive.h"

namespace cv {

// Exit statuses.
constexpr int STATUS_OK = 0;            // everything unpacked
constexpr int STATUS_USAGE = 1;         // no argument
constexpr int STATUS_OPEN_FAILED = 2;   // the packed file could not be opened
constexpr int STATUS_DAMAGED = 3;       // damaged packed file; the run ended early
constexpr int STATUS_ENTRY_FAILED = 4;  // reached the end, but an entry failed or was refused

// The line the original program ended its run with for each kind of damage.
enum class ArchiveFault {
    invalid_packed_file,  // "Invalid packed file; exiting"
    no_packing,           // "No packing in packed file; exiting"
    bad_pack_size,        // "unpackit: bad pack size"
    read_error,           // (no line of its own)
};
ArchiveFault fault_of(ArchiveErrorKind kind);

// The whole program: title, usage or the entry loop.  Returns the exit
// status; the process stays, so the fuzzers and tests can run it in place.
int run_unpacker(int argc, char** argv);

}  // namespace cv
