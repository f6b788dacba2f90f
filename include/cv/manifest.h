// A manifest of packed files, for bulk work over many archives (a
// collection checked, deduplicated or compared across machines): one record
// per entry, each one line of JSON, the same from every front end (cvpack
// manifest, the Python module).
//
// A record:
//   {"archive": "a.cvp", "archive_sha256": "...", "path": "DOCS/README.TXT",
//    "raw_name": "444f43535c524541444d452e545854", "kind": "file",
//    "size": 37, "sha256": "...", "mtime": "1995-06-01T12:30:04+02:00",
//    "attributes": 32, "eas": {".TYPE": {"sha256": "...", "size": 14}},
//    "status": {"code": "ok", "message": "ok"}}
// - archive: the name the caller gives it; archive_sha256: of every byte of
//   the file, also past damage (null when the file could not be read to its
//   end);
// - path: the stored name decoded from the code page, `/` between
//   components (a byte that does not decode as \xHH); raw_name: the stored
//   bytes in hex; kind: "file" or "directory";
// - size: the header's (0 for a directory); sha256: of the contents as they
//   decode, null for a directory and for contents that do not decode whole;
// - mtime: the moment the stamp names, ISO 8601 local time with the zone's
//   offset, null when it names none; attributes: the attribute word;
// - eas: each EA's value as stored (type word first), by name;
// - status: code "ok", "unsound" (the tester finds problems in the entry; the
//   message says why, as cvpack test does), or the code of the damage that
//   ended the reading inside this entry (error_code, archive.h).
// Damage outside any entry (the file ends inside a header, a header without
// its signature) gives one more record of kind "archive", path and raw_name
// null, with the damage's code; so does a file that cannot be opened
// ("cannot_open") or read ("read_failed").
//
// Memory: one reader's, and the records of one archive (no contents).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cv/api.h"
#include "cv/error.h"
#include "cv/names.h"

namespace cv {

struct CV_API ManifestSummary {
    bool damaged = false;       // the reading ended at damage, or the file could not be read
    bool entry_failed = false;  // some entry's status is not "ok"
    std::uint64_t records = 0;
};

// Reads the packed file once, from the descriptor's position to its end (a
// pipe too), decoding every chunk, and hands each record to `on`, in archive
// order, once the whole file is read (every record carries the archive's
// SHA-256).  Not thread-safe per descriptor; calls on different descriptors
// may run at once.
CV_API ManifestSummary write_manifest(int fd, std::string_view archive, const CodePage& cp,
                                      const std::function<void(const std::string& record)>& on);

// The one record of an archive that could not be opened.
CV_API std::string manifest_unopened(std::string_view archive, const Error& why);

}  // namespace cv
