// The unpacker program's own pieces: console conventions, the run, the entry
// unpacker and the application of EAs, dates and attributes.  Only the
// program's files (and the tests of these pieces) include this: it brings in
// the silent printf.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cv/archive.h"
#include "cvunpack/run.h"
#include "os2/os2.h"
#include "printf/printf.h"

namespace cv {

// --- console (console.cpp) ---------------------------------------------------

// Clears a CR or LF in each of the last two character positions, in place.
int stripcr(char* text);
// stripcr, then puts: one line on standard output.  The text must be writable.
int plotnott(char* text);
void dotitle();
void dousage();

// A line on standard error, "cvunpack: " first.  complain also makes the run
// end with STATUS_ENTRY_FAILED; warn leaves the status alone.
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
int runstatus();
void reset_runstatus();
// The lines of an entry unpacked on another thread (unpack.cpp), held until
// every entry before it is said, then said as they would have been.
struct HeldLines {
    struct Line {
        bool to_stderr = false;
        std::string text;  // as written, with its line feed
    };
    std::vector<Line> lines;
    bool failed = false;  // complain was called
};
// This thread's lines go into `into` from now on (nullptr: out, as ever).
void hold_lines(HeldLines* into);
void say_lines(const HeldLines& held);
// Ends the run with this exit status: unwinds to run_unpacker, which closes
// every stream still open, so a half-written file keeps what was written.
[[noreturn]] void endrun(int status);
struct RunEnded {
    int status;
};

// --- the run (unpack.cpp) ----------------------------------------------------

// The entry in hand is the thread's: small files are unpacked on threads of
// their own (unpack.cpp).
extern std::FILE* sendfile;
// The current file entry, while its contents are written; its EAs, date and
// attributes are set through the same descriptor (see os2.h).
extern thread_local EntryHandle* outfile;
extern char xargv1[4096];
extern thread_local std::uint8_t packhdr[PACKHDR_SIZE];
// Set while the current entry could not be made (refused path, file not
// created, directory not made): its EAs, date and attributes then go nowhere.
extern thread_local bool entry_failed;

// Handles one entry: 200 at the end of the packed file, 0 otherwise.  Ends the
// process with STATUS_DAMAGED when the packed file is damaged.
int dounpackit();
int doupdirx();
// 0 when the directory was made, 1 otherwise.
int domkdir(const char* path);
// The alert hook; it shows nothing.
void mymsgbox(const char* message);

// --- EAs, dates and attributes (eas.cpp) -------------------------------------

// Prints "Unpacking EAs" and attaches the EA block (feasize bytes of the
// current header) to the path.
int SetEAs(const char* path, const std::uint8_t* eablock);
// Gives the file the last-write date, time and attribute word of packhdr.
int updlocdate(const char* path);
// Packs a date triple (years since 1980, month, day) and a time triple (hours,
// minutes, two-second units) into fs's last-write stamp, each cut to its field.
int cvtcmpdate(FILESTATUS3* fs, const std::int16_t* date, const std::int16_t* time);

}  // namespace cv
