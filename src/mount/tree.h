// The folder tree a mount shows: the tree `cvpack extract` would make of a
// packed file, held in memory.  Built once from the archive's index, then
// read-only (so any number of threads may read it at once).
//
// What it holds, entry by entry in archive order, as the extractor would
// make it (extractor.h):
// - Names: a stored name is decoded from the code page and taken apart by
//   map_os2_path; a name it refuses, or with a component longer than a Linux
//   name may be (255 bytes), is not shown, and `on_note` says why.  A folder
//   component that does not exist as written but matches existing folders
//   ignoring ASCII case is the first of them in byte order; a folder no
//   entry names is made for what lies in it.  A file's own name is taken as
//   written; a later file of the same name replaces the earlier one.  A file
//   where a folder stands (or a folder where a file stands, or a file in the
//   way of a folder) is not shown.
// - Metadata: a file's size is its fsize, its mode 0666 less the umask
//   given, less the write bits when the attribute word says read-only; a
//   folder's 0777 less the umask.  The last-write stamp is the mtime (and
//   atime and ctime), or `fallback_time` when it names no moment (and for
//   folders no entry names).
// - Extended attributes: each EA as ea_xattr_name says (a refused one is
//   left out, and said), with its value as stored whatever its size; an EA
//   with an empty value removes one of its name; the flag record
//   (user.cvunpack.eaflags) when an EA has flags, and for a file the
//   attribute word in user.DOSATTRIB in Samba's text form.  A folder named
//   by several entries takes the EAs of each in turn.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv/extract.h"
#include "cv/index.h"
#include "cv/names.h"

namespace cvmount {

struct Xattr {
    std::string name;  // with its namespace: "user.ICON"
    // An EA's value lies in the index (it is never empty); a record's is
    // held here.
    std::span<const std::uint8_t> ea;
    std::string record;
    std::span<const std::uint8_t> value() const {
        return ea.empty() ? std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>(record.data()), record.size())
                          : ea;
    }
};

struct Node {
    std::string name;  // one component, as shown; empty for the root
    std::uint32_t parent = 0;
    const cv::IndexedEntry* entry = nullptr;  // null: a folder no entry names
    bool directory = false;
    mode_t mode = 0;  // permission bits only
    std::time_t mtime = 0;
    std::uint64_t size = 0;
    std::uint32_t subdirs = 0;
    std::vector<Xattr> xattrs;  // a file's attribute word aside (xattr_names)
    // A folder's contents, in byte order of their names, and the same ids
    // ordered by name with ASCII case folded (ties in byte order).
    std::vector<std::uint32_t> children;
    std::vector<std::uint32_t> folded;
};

struct TreeOptions {
    const cv::CodePage* codepage = nullptr;  // null: names as stored
    cv::EaNamespace eas = cv::EaNamespace::user;
    mode_t umask = 022;
    std::time_t fallback_time = 0;
};

class MountTree {
  public:
    static constexpr std::uint32_t kRoot = 0;

    // Every entry of the index (which must outlive the tree); `on_note` gets
    // each entry left out, each EA refused and each EA block at fault, in
    // words, with the entry's name as shown.
    static MountTree build(
        const cv::ArchiveIndex& index, const TreeOptions& options,
        const std::function<void(const std::string& name, const std::string& text)>& on_note);

    std::size_t size() const { return nodes_.size(); }
    const Node& node(std::uint32_t id) const { return nodes_[id]; }
    // The entry of `dir` named `name`: the one of exactly that name, else
    // the first in byte order that matches it ignoring ASCII case, as OS/2
    // looks names up.
    std::optional<std::uint32_t> lookup(std::uint32_t dir, std::string_view name) const;
    // A path ('/' between components) looked up from the root so.
    std::optional<std::uint32_t> find(std::string_view path) const;
    // The node's extended attributes: their names, each with a NUL after
    // it, as listxattr gives them; one's value into `value` (false: the node
    // has none of that name).  A file's attribute word is among them.
    std::string xattr_names(std::uint32_t id) const;
    bool xattr(std::uint32_t id, std::string_view name, std::string& value) const;

  private:
    std::vector<Node> nodes_;
};

// Orders names by their bytes with ASCII capitals made small.
int compare_folded(std::string_view a, std::string_view b);

}  // namespace cvmount
