// The mount's tree, built entry by entry as the extractor makes entries on
// disk (tree.h says what that means); here a folder is a node and a name a
// key, so nothing is looked up twice and the work is linear in the entries
// and their EAs.
#include "mount/tree.h"

#include <linux/limits.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "cv/records.h"
#include "cv/stamp.h"

namespace cvmount {

int compare_folded(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; i++) {
        auto fold = [](char c) {
            return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        };
        const unsigned char x = fold(a[i]), y = fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

namespace {

using Note = std::function<void(const std::string&, const std::string&)>;

class Builder {
  public:
    Builder(std::vector<Node>& nodes, std::size_t entries, const TreeOptions& options,
            const Note& on_note)
        : nodes_(nodes), options_(options), on_note_(on_note) {
        nodes_.reserve(entries + 1);
        exact_.reserve(entries + 1);
    }

    // A folder and a name in it (or the name with ASCII case folded) as one
    // number, FNV-1a: the keys of the name maps, whose nodes are then told
    // apart by their names.
    static std::uint64_t name_key(std::uint32_t dir, std::string_view name, bool fold) {
        std::uint64_t h = 14695981039346656037u;
        const auto mix = [&h](unsigned char b) { h = (h ^ b) * 1099511628211u; };
        for (int i = 0; i < 4; i++) mix(static_cast<unsigned char>(dir >> (8 * i)));
        for (const char c : name) {
            const auto b = static_cast<unsigned char>(c);
            mix(fold && b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
        }
        return h;
    }

    void add(const cv::IndexedEntry& e) {
        // As shown in a message: only an entry that has one pays for it.
        const auto shown = [&] { return cv::display_name(e.path, options_.codepage); };
        const std::string decoded =
            options_.codepage ? options_.codepage->decode(e.path, false) : e.path;
        cv::MappedPath place;
        if (cv::Error why; !cv::map_os2_path(decoded, place, why)) {
            on_note_(shown(), "refused: " + why.reason);
            return;
        }
        for (const std::string& part : place.parts)
            if (part.size() > NAME_MAX) {
                on_note_(shown(), "not shown: " + cv::system_error(ENAMETOOLONG).reason);
                return;
            }
        // The folders the previous entry went through, as far as this one
        // shares them (an archive holds a folder's entries together).  What
        // they were found as still holds: the entries since made nothing in
        // them but the previous entry's last component, which is none of them.
        std::size_t i = 0;
        std::uint32_t dir = MountTree::kRoot;
        while (i + 1 < place.parts.size() && i < walked_.size() &&
               walked_[i].first == place.parts[i])
            dir = walked_[i++].second;
        walked_.resize(i);
        for (; i + 1 < place.parts.size(); i++) {
            const std::string& part = place.parts[i];
            if (const auto found = named(dir, part)) {
                if (!nodes_[*found].directory) {
                    on_note_(shown(), "not shown: a file stands where its folder " +
                                          cv::escape_for_display(part) + " would be");
                    return;
                }
                dir = *found;
            } else {
                dir = make(dir, part, true);
            }
            walked_.emplace_back(part, dir);
        }
        const std::string& last = place.parts.back();
        const std::optional<std::uint32_t> found = named(dir, last, e.directory());
        if (found && nodes_[*found].directory != e.directory()) {
            on_note_(shown(), std::string("not shown: a ") + (e.directory() ? "file" : "folder") +
                                  " of its name stands there");
            return;
        }
        const std::uint32_t id = found ? *found : make(dir, last, e.directory());
        Node& n = nodes_[id];
        n.entry = &e;
        const cv::StampFields stamp = cv::stamp_fields(e.meta.fdate_word(), e.meta.ftime_word());
        n.mtime = cv::local_moment(stamp).value_or(options_.fallback_time);
        if (e.directory()) {
            add_eas(n, e, shown);
            return;
        }
        // A later file of the same name is a new file: nothing of the
        // earlier one stays.
        n.size = e.size();
        n.mode = 0666 & ~options_.umask;
        if (e.meta.fattr & cv::FILE_READONLY) n.mode &= 07555;
        n.xattrs.clear();
        add_eas(n, e, shown);
    }

    // Each folder's contents in the orders lookups and listings use.
    void finish() {
        for (Node& n : nodes_) {
            if (!n.directory) continue;
            std::sort(n.children.begin(), n.children.end(),
                      [this](std::uint32_t a, std::uint32_t b) {
                          return nodes_[a].name < nodes_[b].name;
                      });
            n.folded = n.children;
            std::stable_sort(n.folded.begin(), n.folded.end(),
                             [this](std::uint32_t a, std::uint32_t b) {
                                 return compare_folded(nodes_[a].name, nodes_[b].name) < 0;
                             });
            n.subdirs = static_cast<std::uint32_t>(
                std::count_if(n.children.begin(), n.children.end(),
                              [this](std::uint32_t c) { return nodes_[c].directory; }));
        }
    }

  private:
    // What a component names in `dir`: whatever stands there under exactly
    // that name, else (for a folder) the first folder in byte order that
    // matches it ignoring ASCII case.
    std::optional<std::uint32_t> named(std::uint32_t dir, const std::string& name,
                                       bool folder = true) const {
        for (auto [at, end] = exact_.equal_range(name_key(dir, name, false)); at != end; ++at)
            if (nodes_[at->second].parent == dir && nodes_[at->second].name == name)
                return at->second;
        if (!folder) return {};
        std::optional<std::uint32_t> first;
        for (auto [at, end] = folders_.equal_range(name_key(dir, name, true)); at != end; ++at) {
            const Node& n = nodes_[at->second];
            if (n.parent == dir && compare_folded(n.name, name) == 0 &&
                (!first || n.name < nodes_[*first].name))
                first = at->second;
        }
        return first;
    }

    std::uint32_t make(std::uint32_t dir, const std::string& name, bool folder) {
        const auto id = static_cast<std::uint32_t>(nodes_.size());
        Node n{.name = name, .parent = dir, .directory = folder};
        n.mode = (folder ? 0777 : 0666) & ~options_.umask;
        n.mtime = options_.fallback_time;
        nodes_.push_back(std::move(n));
        nodes_[dir].children.push_back(id);
        exact_.emplace(name_key(dir, name, false), id);
        if (folder) folders_.emplace(name_key(dir, name, true), id);
        return id;
    }

    // The entry's EAs onto what the node holds, in list order, as set_eas
    // puts them on a file on disk.
    template <typename Shown>
    void add_eas(Node& n, const cv::IndexedEntry& e, const Shown& shown) {
        if (!e.ea_fault.empty()) on_note_(shown(), "EA block: " + e.ea_fault);
        if (e.meta.eas.empty() || options_.eas == cv::EaNamespace::none) return;
        std::unordered_map<std::string, std::size_t> at;
        cv::FlagRecord record;
        for (std::size_t i = 0; i < n.xattrs.size(); i++) {
            at.emplace(n.xattrs[i].name, i);
            if (n.xattrs[i].name == cv::kEaFlagsXattr)
                record = cv::FlagRecord::parse(n.xattrs[i].record);
        }
        std::string xname;
        for (const cv::Fea2Item& item : e.meta.eas) {
            const cv::Fea2View ea{.flags = item.flags, .name = item.name, .value = item.value};
            if (cv::Error why; !cv::ea_xattr_name(options_.eas, ea, xname, why)) {
                on_note_(shown(),
                         "EA " + cv::escape_for_display(item.name) + " not kept: " + why.reason);
                continue;
            }
            const auto it = at.find(xname);
            if (item.value.empty()) {
                if (it != at.end()) n.xattrs[it->second].name.clear();  // dropped below
            } else if (it != at.end()) {
                n.xattrs[it->second].ea = item.value;
            } else {
                at.emplace(xname, n.xattrs.size());
                n.xattrs.push_back({.name = xname, .ea = item.value});
            }
            if (item.value.empty() && it != at.end()) at.erase(it);
            record.set(item.name, item.value.empty() ? 0 : item.flags);
        }
        std::erase_if(n.xattrs,
                      [](const Xattr& x) { return x.name.empty() || x.name == cv::kEaFlagsXattr; });
        if (std::string text = record.format(); !text.empty())
            n.xattrs.push_back({.name = cv::kEaFlagsXattr, .record = std::move(text)});
    }

    std::vector<Node>& nodes_;
    const TreeOptions& options_;
    const Note& on_note_;
    std::vector<std::pair<std::string, std::uint32_t>> walked_;              // component, folder
    std::unordered_multimap<std::uint64_t, std::uint32_t> exact_, folders_;  // name_key: node
};

}  // namespace

MountTree MountTree::build(const cv::ArchiveIndex& index, const TreeOptions& options,
                           const Note& on_note) {
    MountTree tree;
    tree.nodes_.push_back({.directory = true,
                           .mode = static_cast<mode_t>(0777 & ~options.umask),
                           .mtime = options.fallback_time});
    Builder builder(tree.nodes_, index.entries().size(), options, on_note);
    for (const cv::IndexedEntry& e : index.entries()) builder.add(e);
    builder.finish();
    return tree;
}

std::optional<std::uint32_t> MountTree::lookup(std::uint32_t dir, std::string_view name) const {
    const Node& d = nodes_[dir];
    if (!d.directory) return {};
    const auto exact = std::lower_bound(
        d.children.begin(), d.children.end(), name,
        [this](std::uint32_t id, std::string_view n) { return nodes_[id].name < n; });
    if (exact != d.children.end() && nodes_[*exact].name == name) return *exact;
    const auto folded = std::lower_bound(d.folded.begin(), d.folded.end(), name,
                                         [this](std::uint32_t id, std::string_view n) {
                                             return compare_folded(nodes_[id].name, n) < 0;
                                         });
    if (folded != d.folded.end() && compare_folded(nodes_[*folded].name, name) == 0) return *folded;
    return {};
}

std::optional<std::uint32_t> MountTree::find(std::string_view path) const {
    std::uint32_t at = kRoot;
    while (!path.empty()) {
        const std::size_t end = path.find('/');
        const std::string_view part = path.substr(0, end);
        path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
        if (part.empty()) continue;
        const auto next = lookup(at, part);
        if (!next) return {};
        at = *next;
    }
    return at;
}

std::string MountTree::xattr_names(std::uint32_t id) const {
    const Node& n = nodes_[id];
    std::string names;
    for (const Xattr& x : n.xattrs) {
        names += x.name;
        names += '\0';
    }
    if (!n.directory) names.append(cv::kDosAttribXattr, sizeof cv::kDosAttribXattr);
    return names;
}

bool MountTree::xattr(std::uint32_t id, std::string_view name, std::string& value) const {
    const Node& n = nodes_[id];
    if (!n.directory && name == cv::kDosAttribXattr) {
        value = cv::dosattrib_text(n.entry->meta.fattr);
        return true;
    }
    for (const Xattr& x : n.xattrs)
        if (x.name == name) {
            const auto v = x.value();
            value.assign(reinterpret_cast<const char*>(v.data()), v.size());
            return true;
        }
    return false;
}

}  // namespace cvmount
