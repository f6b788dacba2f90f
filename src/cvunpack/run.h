// The cvunpack program as a call: what another program (a test, a fuzzer)
// needs to run it in place.  Including this brings in none of the program's
// console conventions.
#pragma once

namespace cv {

// Exit statuses.
constexpr int STATUS_OK = 0;            // everything unpacked
constexpr int STATUS_USAGE = 1;         // no argument
constexpr int STATUS_OPEN_FAILED = 2;   // the packed file could not be opened
constexpr int STATUS_DAMAGED = 3;       // damaged packed file; the run ended early
constexpr int STATUS_ENTRY_FAILED = 4;  // reached the end, but an entry failed or was refused

// The whole program: title, usage or the entry loop.  Returns the exit
// status; the process stays, so the fuzzers and tests can run it in place.
int run_unpacker(int argc, char** argv);

}  // namespace cv
