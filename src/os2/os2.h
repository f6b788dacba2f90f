// The handful of OS/2 control-program services the unpacker calls, carried
// onto Linux.  The structures are laid out as OS/2 publishes them (the packed
// file stores some of them byte for byte); the services take OS/2 paths
// (backslashes, drive letters, names that match ignoring case) and act on the
// Linux file system through the disk layer (cv/extract.h), beneath the folder
// the run unpacks into, so that no call made here can reach outside it.
//
// The entry being unpacked is bound to its path: DosCreateDir binds the
// directory it made (or found), create_output_file the file it made.  Every
// call on a path that names the bound entry acts through the entry's own
// descriptor and never looks the path up again, so that whatever another
// process links or renames at that path meanwhile, the entry's EAs, stamp and
// attributes reach the entry and nothing else.  Calls on any other path find
// it beneath the folder afresh.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cv/extract.h"

namespace cv {

using BYTE = std::uint8_t;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using APIRET = ULONG;
using PCSZ = const char*;
using PVOID = void*;

// Return codes.  The numbers are the system's own; the ones the Linux layer
// can produce are all listed.
constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
constexpr APIRET ERROR_ACCESS_DENIED = 5;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_WRITE_FAULT = 29;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_BUFFER_OVERFLOW = 111;
constexpr APIRET ERROR_INVALID_LEVEL = 124;
constexpr APIRET ERROR_ALREADY_EXISTS = 183;
constexpr APIRET ERROR_FILENAME_EXCED_RANGE = 206;
constexpr APIRET ERROR_EA_LIST_INCONSISTENT = 255;
constexpr APIRET ERROR_EAS_NOT_SUPPORTED = 282;

// DosError flags.
constexpr ULONG FERR_DISABLEHARDERR = 0x0000;  // with bit 0 clear: no hard-error pop-ups
constexpr ULONG FERR_DISABLEEXCEPTION = 0x0002;

// Information levels of DosQueryPathInfo / DosSetPathInfo.
constexpr ULONG FIL_STANDARD = 1;
constexpr ULONG FIL_QUERYEASIZE = 2;

// File attribute bits (attrFile): FILE_READONLY and the others, records.h's.

// FDATE and FTIME are 16-bit words of bit fields, low bits first, as the
// packed file and the system store them.
struct FDATE {
    USHORT day : 5;    // 1 to 31
    USHORT month : 4;  // 1 to 12
    USHORT year : 7;   // years since 1980
};
struct FTIME {
    USHORT twosecs : 5;  // seconds / 2
    USHORT minutes : 6;
    USHORT hours : 5;
};
static_assert(sizeof(FDATE) == 2 && sizeof(FTIME) == 2);

// Level 1 file information.
struct FILESTATUS3 {
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
    ULONG cbFile;
    ULONG cbFileAlloc;
    ULONG attrFile;
};
static_assert(sizeof(FILESTATUS3) == 24);

// One full extended attribute: the header, then the name (cbName bytes and a
// NUL), then the value (cbValue bytes).  Entries of a list start on 4-byte
// boundaries; oNextEntryOffset is 0 in the last one.
#pragma pack(push, 1)
struct FEA2 {
    ULONG oNextEntryOffset;
    BYTE fEA;  // flags; 0x80 marks a critical EA
    BYTE cbName;
    USHORT cbValue;
    char szName[1];
};
struct FEA2LIST {
    ULONG cbList;  // bytes in the whole list, this word included
    FEA2 list[1];
};
#pragma pack(pop)
constexpr unsigned kFea2HeaderSize = 8;  // FEA2 up to szName
static_assert(sizeof(FEA2) == kFea2HeaderSize + 1);

struct GEA2LIST;  // lists of EA names; the unpacker never passes one

struct EAOP2 {
    GEA2LIST* fpGEA2List;
    FEA2LIST* fpFEA2List;
    ULONG oError;
};

// Turns off the system's pop-ups; Linux has none, so this only checks flags.
APIRET DosError(ULONG flags);

// Makes one directory and binds it.  The parent must exist.  An existing
// directory (or one whose name matches ignoring case) gives
// ERROR_ALREADY_EXISTS and is bound all the same; anything else standing at
// the path gives ERROR_ACCESS_DENIED ("File exists").  peaop2, if given, is
// applied to a directory it made, as by DosSetPathInfo level 2.
APIRET DosCreateDir(PCSZ path, EAOP2* peaop2);

// Level FIL_STANDARD fills a FILESTATUS3 (cbInfoBuf at least 24).
APIRET DosQueryPathInfo(PCSZ path, ULONG level, PVOID info, ULONG cbInfoBuf);

// Level FIL_STANDARD sets the last-write stamp, then the attribute word, from
// a FILESTATUS3; it returns ERROR_INVALID_PARAMETER only for a stamp that
// names no real moment, after applying the attribute word.
// Level FIL_QUERYEASIZE attaches the FEA2LIST of an EAOP2.  A damaged list
// gives ERROR_EA_LIST_INCONSISTENT and sets nothing.  Otherwise every EA is
// tried in one pass: those the file system refuses are listed by
// os2_ea_outcome() (oError names the first one's entry, offset from the
// start of the list) and every other one is kept.  oError 0 with an error
// means the failure concerns the whole call.
APIRET DosSetPathInfo(PCSZ path, ULONG level, PVOID info, ULONG cbInfoBuf, ULONG options);

// --- the run's folder and the bound entry ------------------------------------

// Opens the folder the calls work beneath for a run (relative to the current
// folder), replacing any earlier one.  Without one, each call opens the
// current folder for itself.  nullptr with os2_last_reason() set when it
// cannot be opened.
ExtractRoot* os2_open_root(PCSZ folder, const ExtractOptions& options = {});
// No call replaces this file (the packed file being read), in the run's
// folder or any folder a call opens for itself, until os2_close_root.
void os2_protect(dev_t dev, ino_t ino);
void os2_close_root();

// Creates the output file of a file entry (as ExtractRoot::create_file) and
// binds it: the driver writes the contents through it.  nullptr with
// os2_last_reason() set on failure.
EntryHandle* create_output_file(PCSZ path);

// A file entry's output file made ahead, by the thread that reads the
// packed file, for the thread that will unpack the entry: its
// create_output_file of the same path then takes it (or fails as the making
// failed) instead of making the file then.
struct MadeAhead {
    std::string path;
    std::unique_ptr<EntryHandle> handle;
    Error why;  // without a handle
};
MadeAhead make_output_file_ahead(PCSZ path);
// This thread's next create_output_file of made->path takes it.
void os2_take_made_ahead(MadeAhead* made);

// Binds a handle the caller made to an entry's path, ending any earlier
// binding; returns the handle, which stays the binding's.
EntryHandle* os2_bind_entry(PCSZ path, std::unique_ptr<EntryHandle> handle);
// Ends the binding and closes the entry's descriptor, putting a new file in
// place (see ExtractRoot::create_file).  false with os2_last_reason() set
// when closing reported an error.
bool os2_end_entry();
// Ends the binding of an entry cut short: a new file that was to replace
// another is removed, and the other stays as it was; anything else keeps
// what was written to it.
void os2_abandon_entry();

// What the last level-2 DosSetPathInfo left unset.
const EaOutcome& os2_ea_outcome();

// Why the last failing call of this layer failed, in words for a message
// ("No such file or directory", "path leaves the folder", ...).
const char* os2_last_reason();

}  // namespace cv
