/*
 * Works out what an archive entry is called and which attributes it carries, and turns a reader's
 * calls into one gapless run of data per entry. NamePlanner remembers the directories it has met,
 * so its results depend on the order entries are fed in. InOrderConverter expects open_entry, then
 * writes at rising offsets, then end_entry; written_ tracks how far the output has come, and gaps
 * are filled from a budget of zeros. The first failure sticks in error_ and makes every later step
 * return false.
 */
#include "convert/plan.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include "cv/describe.h"
#include "cv/extract.h"
#include "cv/fea2list.h"
#include "cv/names.h"

namespace cv::convert {

namespace {

constexpr std::size_t kXattrNameMax = 255;  // Linux's limit, "user." included
// File data goes on to the archive in pieces of at most this many bytes.
constexpr std::size_t kWriteStep = 1 << 20;

bool is_ascii(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::string valid_utf8(std::string_view text, bool& changed) {
    std::string out;
    changed = false;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp;
        const int n = utf8_sequence(text.substr(i), cp);
        if (n <= 0) {
            // One bad byte is replaced and the scan resumes at the next, so a valid sequence right
            // after it survives: 'a', FF, FE, 'b' becomes 'a', two U+FFFD, 'b'.
            out += "\xEF\xBF\xBD";
            changed = true;
            i++;
        } else {
            out.append(text.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        }
    }
    return out;
}

std::string cp850_to_utf8(std::string_view bytes) {
    if (is_ascii(bytes)) return std::string(bytes);
    // Code page 850 maps every byte to a character, so iconv fails only when
    // it has no table for it; then each high byte becomes U+FFFD.
    iconv_t cd = iconv_open("UTF-8", "CP850");
    std::string out;
    if (cd != reinterpret_cast<iconv_t>(-1)) {
        // A UTF-8 character takes at most four bytes, so a single iconv call cannot run out of
        // room.
        out.resize(bytes.size() * 4);
        char* in = const_cast<char*>(bytes.data());
        std::size_t in_left = bytes.size();
        char* to = out.data();
        std::size_t to_left = out.size();
        const std::size_t r = iconv(cd, &in, &in_left, &to, &to_left);
        iconv_close(cd);
        // Only a complete conversion counts; after anything else the partial output is cleared
        // below and the text is built again by hand.
        if (r != static_cast<std::size_t>(-1) && in_left == 0) {
            out.resize(out.size() - to_left);
            return out;
        }
    }
    out.clear();
    for (const char c : bytes)
        out += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : "\xEF\xBF\xBD";
    return out;
}

// An empty function selects cp850_to_utf8, so plan can call to_utf8_ without testing it.
NamePlanner::NamePlanner(std::function<std::string(std::string_view)> to_utf8)
    : to_utf8_(to_utf8 ? std::move(to_utf8) : cp850_to_utf8) {}

std::string NamePlanner::spell(const std::vector<std::string>& parts, bool directory,
                               std::map<std::string, std::string>& dirs) {
    // Every component of a directory, and all but the last of a file, is
    // matched against the directories met so far.
    const std::size_t matched = directory ? parts.size() : parts.size() - 1;
    std::string path;
    for (std::size_t i = 0; i < parts.size(); i++) {
        std::string next = path.empty() ? parts[i] : path + '/' + parts[i];
        if (i < matched) {
            // The key is built on the spelling already chosen for the parent, and the whole path
            // so far is looked up, not the component alone. After "DIR" was met, the file
            // "dir/FILE" finds key "dir", takes "DIR" and ends as "DIR/FILE"; the file's own last
            // component is neither changed nor remembered.
            const auto [it, added] = dirs.try_emplace(ascii_folded(next), next);
            if (!added) next = it->second;
        }
        path = std::move(next);
    }
    return directory ? path + '/' : path;
}

EntryPlan NamePlanner::plan(const EntryInfo& entry) {
    EntryPlan p;
    p.directory = entry.directory();
    // The name is checked as it will be written, decoded (a tar's name, a
    // zip's Unicode path) and as stored (a zip's own name).
    MappedPath stored, decoded;
    if (Error why; !map_entry_path(entry.path, to_utf8_, decoded, why)) {
        p.skip = true;
        p.why = why.reason;
        return p;
    }
    Error accepted;  // by map_entry_path already
    map_os2_path(entry.path, stored, accepted);
    // Each form has its own map, as a directory's stored and decoded spellings can differ and must
    // not answer for one another.
    p.name = spell(stored.parts, p.directory, stored_dirs_);
    p.utf8_name = spell(decoded.parts, p.directory, utf8_dirs_);
    p.plain = is_ascii(p.name) && p.utf8_name == p.name;
    bool changed = false;
    // Only the changed flag is wanted; the repaired text is dropped and utf8_name stays as
    // decoded. A plain name is ASCII and needs no check.
    if (!p.plain) valid_utf8(p.utf8_name, changed);
    p.utf8_valid = !changed;
    return p;
}

XattrPlan plan_xattrs(std::span<const std::uint8_t> eas, bool directory, std::uint32_t attr) {
    XattrPlan r;
    std::vector<std::pair<std::string, std::uint8_t>> flags;
    if (!eas.empty()) {
        const Fea2Parse parsed = parse_fea2list(eas.data(), eas.size());
        if (!parsed.sound())
            r.notes.push_back("damaged EA block, only the EAs before the damage are kept: " +
                              parsed.fault);
        for (const Fea2View& ea : parsed.eas) {
            std::string xname = "user." + std::string(ea.name);
            // An EA named as one of our records would be taken for it.
            if (is_record_name(ea.name)) {
                r.notes.push_back("EA " + std::string(ea.name) +
                                  " left out: the name is taken by one of our records");
                continue;
            }
            if (xname.size() > kXattrNameMax) {
                r.notes.push_back("EA " + std::string(ea.name) +
                                  " left out: the name is too long for Linux");
                continue;
            }
            // Earlier EAs of this name go before the empty-value test, so one step serves both
            // replacing and removing. The flag byte goes too: if A came with flags 0x80 and comes
            // again with flags 0, no stale 0x80 may be recorded for the new value.
            std::erase_if(r.attrs, [&](const auto& a) { return a.first == xname; });
            std::erase_if(flags, [&](const auto& f) { return f.first == ea.name; });
            if (ea.value.empty()) continue;  // an empty value removes the EA
            r.attrs.emplace_back(std::move(xname),
                                 std::vector<std::uint8_t>(ea.value.begin(), ea.value.end()));
            if (ea.flags == 0) continue;
            // The flags record is text joined from one piece per EA, which a line feed inside a
            // name would break up. Only the flag byte is lost; the value was added above.
            if (ea.name.find('\n') != std::string_view::npos)
                r.notes.push_back("flag byte of EA " + std::string(ea.name) +
                                  " left out: the name holds a line feed");
            else
                flags.emplace_back(std::string(ea.name), ea.flags);
        }
    }
    // Written after the loop, when replaced and removed EAs have dropped out of the list.
    if (!flags.empty()) {
        std::string text;
        for (const auto& [name, f] : flags) text += eaflags_line(name, f);
        r.attrs.emplace_back(kEaFlagsXattr, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    if (!directory) {
        const std::string text = dosattrib_text(attr);
        r.attrs.emplace_back(kDosAttribXattr, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    return r;
}

ConvertNote note_for(const EntryInfo& entry, std::string text) {
    return ConvertNote{.entry = entry.index, .path = entry.path, .text = std::move(text)};
}

bool InOrderConverter::open_entry(const EntryInfo& entry) {
    if (error_.is_set()) return false;
    if (in_entry_) return fail(std::string(format_) + ": an entry began before the last one ended");
    in_entry_ = true;
    note_ = note_for(entry, "");
    size_ = listed_size(entry);
    written_ = 0;
    // Cleared for each entry, so a format that leaves one out must set it after this call.
    skipping_ = false;
    return true;
}

bool InOrderConverter::may_finish() {
    if (error_.is_set()) return false;
    if (in_entry_) return fail(std::string(format_) + ": finished inside an entry");
    return true;
}

bool InOrderConverter::write(std::uint64_t file_offset, std::span<const std::uint8_t> bytes) {
    if (error_.is_set()) return false;
    if (!in_entry_) return fail(std::string(format_) + ": file data outside an entry");
    if (file_offset < written_) return fail(std::string(format_) + ": file data went back");
    if (skipping_) return true;
    // With size_ 100 and written_ 40, 50 bytes at offset 60 first bring 20 zeros; then 40 of the
    // 50 are kept, reaching 100 exactly.
    if (!fill_to(std::min(file_offset, size_))) return false;
    // The inner min stops the subtraction from wrapping when the offset lies past size_; keep is
    // then 0 and the data is dropped without an error.
    const std::size_t keep = static_cast<std::size_t>(
        std::min<std::uint64_t>(bytes.size(), size_ - std::min(size_, file_offset)));
    return pass_on(bytes.first(keep));
}

bool InOrderConverter::end_entry() {
    if (error_.is_set()) return false;
    if (!in_entry_) return fail(std::string(format_) + ": an entry ended that had not begun");
    in_entry_ = false;
    if (skipping_) return true;
    // A gap inside the file was filled by the write that came after it, so only a missing tail is
    // left to fill here.
    if (written_ < size_) {
        note("only " + std::to_string(written_) + " of " + std::to_string(size_) +
             " bytes came; the rest are zeros");
        if (!fill_to(size_)) return false;
    }
    return close_entry();
}

void InOrderConverter::note(std::string text) {
    ConvertNote n = note_;
    n.text = std::move(text);
    notes_.push_back(std::move(n));
}

bool InOrderConverter::fail(std::string why) {
    // Later failures are usually consequences of the first, so its reason is the one kept. The
    // constant false lets callers write return fail(...).
    if (!error_.is_set()) error_ = refusal(EIO, std::move(why));
    return false;
}

bool InOrderConverter::pass_on(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kWriteStep);
        if (!put_data(bytes.first(n))) return false;
        // Counted only once put_data has taken the piece, so written_ never runs ahead of the
        // output.
        written_ += n;
        bytes = bytes.subspan(n);
    }
    return true;
}

std::string zeros_out_of_proportion(std::uint64_t zeros) {
    return std::to_string(zeros) +
           " bytes of zeros would stand for what the damage took, out of proportion to the "
           "packed file";
}

bool InOrderConverter::fill_to(std::uint64_t offset) {
    static const std::vector<std::uint8_t> zeros(kWriteStep);
    if (written_ >= offset) return true;
    const std::uint64_t need = offset - written_;
    // The first test keeps the subtraction from wrapping, and subtracting avoids a sum that could
    // overflow. With a limit of 100 and 90 filled, a need of 20 exceeds the remaining 10 and fails
    // before any zero is written.
    if (filled_ > fill_limit_ || need > fill_limit_ - filled_)
        return fail(zeros_out_of_proportion(filled_ + need));
    // open_entry does not reset this count, so the limit covers the zeros of all entries together.
    filled_ += need;
    while (written_ < offset) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(offset - written_, kWriteStep));
        if (!pass_on({zeros.data(), n})) return false;
    }
    return true;
}

}  // namespace cv::convert
