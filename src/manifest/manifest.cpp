// The manifest: the reader fed from the descriptor, every byte read also
// hashed for the archive's SHA-256, each entry's contents and EA values
// hashed as their events come, the tester's verdict for its status.
#include "cv/manifest.h"

#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

#include "cv/archive.h"
#include "cv/describe.h"
#include "cv/fea2list.h"

namespace cv {

namespace {

using Json = nlohmann::ordered_json;

// Through nettle, which libarchive loads anyway: a library of its own
// for this would cost every program that links the core its pages.
class Sha256 {
  public:
    Sha256() { sha256_init(&ctx_); }
    void add(std::span<const std::uint8_t> bytes) {
        sha256_update(&ctx_, bytes.size(), bytes.data());
    }
    std::string hex() {
        std::uint8_t digest[SHA256_DIGEST_SIZE];
        sha256_digest(&ctx_, SHA256_DIGEST_SIZE, digest);
        return hex_of(std::span<const std::uint8_t>(digest, SHA256_DIGEST_SIZE));
    }
    static std::string of(std::span<const std::uint8_t> bytes) {
        Sha256 s;
        s.add(bytes);
        return s.hex();
    }

  private:
    sha256_ctx ctx_;
};

// A stored name or EA name for JSON: `\` made `/` before decoding (readers
// split on those bytes), a byte that does not decode as \xHH.
std::string shown(std::string_view stored, const CodePage& cp, bool path) {
    std::string bytes(stored);
    if (path)
        for (char& c : bytes)
            if (c == '\\') c = '/';
    return cp.decode(bytes, true);
}

Json status(const std::string& code, const std::string& message) {
    return Json{{"code", code}, {"message", message}};
}

Json archive_record(std::string_view archive, const Json& sha, const Json& st) {
    return Json{{"archive", archive},    {"archive_sha256", sha}, {"path", nullptr},
                {"raw_name", nullptr},   {"kind", "archive"},     {"size", nullptr},
                {"sha256", nullptr},     {"mtime", nullptr},      {"attributes", nullptr},
                {"eas", Json::object()}, {"status", st}};
}

std::string text_of(const Json& record) {
    return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The entry being read.
struct Current {
    Json record;
    Sha256 contents;
    EntryTest test;
    std::uint64_t hashed = 0, size = 0;
    bool sound = true;  // every chunk so far decoded to its size
};

}  // namespace

ManifestSummary write_manifest(int fd, std::string_view archive, const CodePage& cp,
                               const std::function<void(const std::string& record)>& on) {
    ManifestSummary summary;
    PushReader reader({.decode = true});
    Sha256 whole;
    bool read_whole = true;
    std::vector<std::uint8_t> block(1u << 18);
    std::span<const std::uint8_t> input;
    // Reads the next block into `input`, hashing it; 0 at the end, -1 on an
    // error (with errno).
    const auto fill = [&]() -> long {
        for (;;) {
            const ssize_t n = read(fd, block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                input = {block.data(), static_cast<std::size_t>(n)};
                whole.add(input);
            }
            return static_cast<long>(n);
        }
    };

    std::vector<Json> records;
    std::optional<Current> cur;
    const auto close_entry = [&](const ArchiveError* damage) {
        Json& r = cur->record;
        const bool whole_contents = cur->sound && cur->hashed == cur->size;
        r["sha256"] =
            r["kind"] == "directory" || !whole_contents ? Json(nullptr) : Json(cur->contents.hex());
        std::string message;
        for (const auto& p : cur->test.problems()) message += (message.empty() ? "" : "; ") + p;
        if (damage != nullptr)
            r["status"] = status(error_code(damage->kind),
                                 damage->text + (message.empty() ? "" : "; " + message));
        else if (!message.empty())
            r["status"] = status("unsound", message);
        else
            r["status"] = status("ok", "ok");
        if (r["status"]["code"] != "ok") summary.entry_failed = true;
        records.push_back(std::move(r));
        cur.reset();
    };

    std::optional<ArchiveError> damage;
    for (bool done = false; !done;) {
        const Event e = reader.next(input);
        switch (e.kind) {
            case EventKind::need_input: {
                const long n = fill();
                if (n == 0) {
                    reader.end_input();
                } else if (n < 0) {
                    read_whole = false;
                    reader.fail_input(system_error(errno).reason);
                }
                break;
            }
            case EventKind::entry: {
                const EntryInfo& en = *e.entry;
                cur.emplace();
                cur->size = listed_size(en);
                cur->test.begin(en);
                const std::string iso = stamp_iso(en.meta);
                cur->record = Json{{"archive", archive},
                                   {"archive_sha256", nullptr},
                                   {"path", shown(en.path, cp, true)},
                                   {"raw_name", hex_of(en.meta.name)},
                                   {"kind", en.directory() ? "directory" : "file"},
                                   {"size", cur->size},
                                   {"sha256", nullptr},
                                   {"mtime", iso.empty() ? Json(nullptr) : Json(iso)},
                                   {"attributes", en.meta.fattr},
                                   {"eas", Json::object()},
                                   {"status", nullptr}};
                break;
            }
            case EventKind::chunk: {
                const ChunkInfo& c = *e.chunk;
                // Only problems make a status; the warnings the reader
                // found in the stream are cvpack test's to print.
                cur->test.chunk(c);
                if (!c.sound()) cur->sound = false;
                cur->contents.add(c.data);
                cur->hashed += c.data.size();
                break;
            }
            case EventKind::ea_block: {
                cur->test.eas(parse_fea2list(e.ea_block.data(), e.ea_block.size()));
                Json& eas = cur->record["eas"];
                for (const Fea2Item& ea : e.entry->meta.eas)
                    eas[shown(ea.name, cp, false)] =
                        Json{{"sha256", Sha256::of(ea.value)}, {"size", ea.value.size()}};
                break;
            }
            case EventKind::entry_end:
                close_entry(nullptr);
                break;
            case EventKind::end:
                done = true;
                break;
            case EventKind::error:
                damage = *e.error;
                if (cur) {
                    close_entry(&*damage);
                } else {
                    records.push_back(archive_record(
                        archive, nullptr, status(error_code(damage->kind), damage->text)));
                }
                done = true;
                break;
            case EventKind::lost:  // the manifest's reader does not salvage
                break;
        }
    }
    // The archive's hash covers the bytes after the damage too.
    if (damage && read_whole && damage->kind != ArchiveErrorKind::read_failed)
        for (long n; (n = fill()) != 0;)
            if (n < 0) {
                read_whole = false;
                break;
            }
    summary.damaged = damage.has_value();
    const Json sha = read_whole ? Json(whole.hex()) : Json(nullptr);
    for (Json& r : records) {
        r["archive_sha256"] = sha;
        on(text_of(r));
        summary.records++;
    }
    return summary;
}

std::string manifest_unopened(std::string_view archive, const Error& why) {
    return text_of(archive_record(archive, nullptr, status("cannot_open", why.reason)));
}

}  // namespace cv
