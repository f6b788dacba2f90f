// A packed file mounted as a read-only folder through FUSE: what cvpack
// mount runs.  The archive is indexed once (one pass over its framing), the
// tree built from the index as the extractor would make it (tree.h), and
// then each read decodes only the chunks it touches, through a bounded
// cache (contents.h), on several threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "cv/extract.h"
#include "cv/names.h"

namespace cvmount {

struct MountOptions {
    std::string archive;
    std::string mountpoint;
    bool foreground = false;                 // serve on this process until unmounted
    const cv::CodePage* codepage = nullptr;  // of the stored names; null: as stored
    cv::EaNamespace eas = cv::EaNamespace::user;
    std::size_t cache_bytes = 32u << 20;  // decoded chunks kept
    bool allow_other = false;             // other users may read it too
};

// What mount() ends in; the numbers are cvpack's exit statuses.
enum MountStatus : int {
    kMounted = 0,      // mounted (and, in the foreground, served until unmounted)
    kCannotOpen = 2,   // the archive cannot be opened, or not read anywhere
    kNotPacked = 3,    // damaged before its first entry: nothing to show
    kCannotMount = 5,  // the mount could not be made
};

// Indexes the archive, mounts it and serves it: in the background once the
// mount is ready (this process then ends with status 0 in the caller's
// stead), or here with `foreground`, returning once it is unmounted or
// signalled.  `warn` gets every message, one line each, without a line
// end: entries left out, EAs refused, damage found at mount time and, while
// it is served, each damaged chunk once.  In the background, messages go on
// to standard error if it is a terminal or a file; a pipe is let go, so that
// the command that ran the mount is not kept waiting for its end.
int mount(const MountOptions& options, const std::function<void(const std::string&)>& warn);

}  // namespace cvmount
