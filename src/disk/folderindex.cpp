/*
 * Keeps directory names grouped under their ASCII-folded spelling, and a tree of the folders
 * already visited. Folding picks the group, and the name is stored there as written, so "Docs" and
 * "DOCS" are two entries of one group.
 */
#include "disk/folderindex.h"

#include "cv/names.h"

namespace cv::disk {

std::string FolderIndex::fold(std::string_view name) {
    return ascii_folded(name);
}

void FolderIndex::add(std::string_view name, Kind kind) {
    by_folded_[fold(name)][std::string(name)] = kind;
}

void FolderIndex::remove(std::string_view name) {
    const auto it = by_folded_.find(fold(name));
    if (it == by_folded_.end()) return;
    it->second.erase(std::string(name));
    // An emptied group goes too, so that matches() gives nullptr rather than an empty map.
    if (it->second.empty()) by_folded_.erase(it);
}

const FolderIndex::Names* FolderIndex::matches(std::string_view name) const {
    const auto it = by_folded_.find(fold(name));
    return it == by_folded_.end() ? nullptr : &it->second;
}

Folder* Folder::find(const std::string& name) const {
    const auto it = subfolders.find(name);
    return it == subfolders.end() ? nullptr : it->second.get();
}

Folder* Folder::add(const std::string& name) {
    // A known name gives back its existing node, with index and subfolders intact.
    std::unique_ptr<Folder>& slot = subfolders[name];
    if (!slot) {
        slot = std::make_unique<Folder>();
        slot->path = child_path(name);
    }
    return slot.get();
}

std::string Folder::child_path(std::string_view name) const {
    std::string p = path;
    if (!p.empty()) p += '/';
    p += name;
    return p;
}

}  // namespace cv::disk
