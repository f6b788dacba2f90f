// What we know of the folders beneath a root, for matching names ignoring
// ASCII case without listing a folder again for every name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cv::disk {

// The directories of one folder by case-folded name.  Names a listing does
// not type (symbolic links, file systems that give DT_UNKNOWN) are kept as
// maybe-directories, to be looked at when one is a candidate.  Plain files
// are not kept: only directories are matched ignoring case, and an exact name
// is looked up on disk, so the index costs memory for a folder's directories
// only.
class FolderIndex {
  public:
    enum class Kind : std::uint8_t { directory, maybe_directory };
    using Names = std::map<std::string, Kind>;  // byte order

    void add(std::string_view name, Kind kind);
    void remove(std::string_view name);
    // The names that match `name` ignoring ASCII case, or nullptr.
    const Names* matches(std::string_view name) const;

    static std::string fold(std::string_view name);

  private:
    std::unordered_map<std::string, Names> by_folded_;
};

// A folder beneath the root that resolution has gone through, by the path of
// its names on disk.  Nodes are made only for folders that were opened as
// directories beneath the root (or made by us), so a node is never a guess.
struct Folder {
    std::string path;      // from the root, names joined by '/'; "" for the root
    bool indexed = false;  // `index` has been filled (or the folder is one we made)
    FolderIndex index;
    std::unordered_map<std::string, std::unique_ptr<Folder>> subfolders;  // by name on disk

    Folder* find(const std::string& name) const;
    Folder* add(const std::string& name);
    void forget(const std::string& name) { subfolders.erase(name); }
    std::string child_path(std::string_view name) const;
};

}  // namespace cv::disk
