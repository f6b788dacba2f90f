// The OS/2 services over the disk layer.  Like OS/2's own, the run's folder
// is the process's; the entry bound to its path, and the reason and EA
// outcome of the last call, are the calling thread's.  Calls that resolve a
// path beneath the folder take turns at it.
#include "os2/os2.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "cv/archive.h"

namespace cv {

namespace {

thread_local std::string last_reason = "no error";
std::unique_ptr<ExtractRoot> run_root;
std::vector<std::pair<dev_t, ino_t>> protected_files;
std::mutex root_turns;
thread_local EaOutcome last_ea_outcome;

struct Binding {
    MappedPath path;
    std::unique_ptr<EntryHandle> handle;
    MadeAhead* made = nullptr;  // where the handle came from, if it was made ahead
};
thread_local Binding bound;

// Ends the binding.  A handle made ahead goes back where it came from, to be
// freed by the thread that made it: memory freed on another thread waits
// for the lock of the maker's heap, which the maker, reading on, keeps
// taking.
void unbind() {
    if (bound.made != nullptr) bound.made->handle = std::move(bound.handle);
    bound = Binding{};
}

APIRET fail(APIRET rc, std::string reason) {
    last_reason = std::move(reason);
    return rc;
}

// The system's return code for an errno value (or the one a refusal of the
// disk layer carries).
APIRET code_of(int err) {
    switch (err) {
        case ENOENT:
            return ERROR_PATH_NOT_FOUND;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENOSPC:
        case EIO:
        case EDQUOT:
            return ERROR_WRITE_FAULT;
        case ENOTSUP:
            return ERROR_EAS_NOT_SUPPORTED;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        default:
            return ERROR_ACCESS_DENIED;
    }
}

APIRET fail(const Error& why) {
    return fail(code_of(why.err), why.reason);
}

// The folder opened with the files that must not be replaced protected, or
// nullptr with the reason kept.
std::unique_ptr<ExtractRoot> open_root(PCSZ folder, const ExtractOptions& options) {
    Error why;
    std::unique_ptr<ExtractRoot> root = ExtractRoot::open(folder, options, why);
    if (!root) {
        fail(why);
        return nullptr;
    }
    for (const auto& [dev, ino] : protected_files) root->protect(dev, ino);
    return root;
}

// The run's folder, or the current folder opened for this call into `temp`.
ExtractRoot* root_for_call(std::unique_ptr<ExtractRoot>& temp) {
    if (run_root) return run_root.get();
    temp = open_root(".", {});
    return temp.get();
}

// A call's path taken apart; false, with the reason kept, when it is refused.
bool map_call_path(PCSZ path, MappedPath& mapped) {
    if (Error why; !map_os2_path(path, mapped, why)) {
        fail(ERROR_ACCESS_DENIED, why.reason);
        return false;
    }
    return true;
}

// The folder a call on `path` works in, with the path taken apart; nullptr,
// the reason kept, when the path is refused or no folder opens.
ExtractRoot* place_of_call(PCSZ path, MappedPath& mapped, std::unique_ptr<ExtractRoot>& temp) {
    if (!map_call_path(path, mapped)) return nullptr;
    return root_for_call(temp);
}

bool names_bound_entry(const MappedPath& path) {
    return bound.handle != nullptr && path.parts == bound.path.parts;
}

// Calls `act` on the entry a call on `path` acts on: the bound one when the
// path names it, else whatever regular file or directory stands there.  What
// `act` returns, or why there is no such entry.
template <class Act>
APIRET on_entry(PCSZ path, Act act) {
    MappedPath mapped;
    if (!map_call_path(path, mapped)) return ERROR_ACCESS_DENIED;
    if (names_bound_entry(mapped)) return act(*bound.handle);
    const std::lock_guard turn(root_turns);
    std::unique_ptr<ExtractRoot> temp_root;
    ExtractRoot* root = root_for_call(temp_root);
    if (root == nullptr) return ERROR_ACCESS_DENIED;
    Error why;
    const std::unique_ptr<EntryHandle> entry = root->open_existing(mapped, why);
    if (!entry) return fail(why);
    return act(*entry);
}

// FDATE and FTIME are the 16-bit words the disk layer takes: their fields
// lie low bits first, as this ABI allocates bit-fields (os2.h).
template <class Stamp>
USHORT word_of(Stamp s) {
    return std::bit_cast<USHORT>(s);
}
template <class Stamp>
Stamp stamp_of(USHORT w) {
    return std::bit_cast<Stamp>(w);
}

APIRET query_standard(EntryHandle& entry, FILESTATUS3& fs) {
    Os2Status st;
    Error why;
    if (!entry.query(st, why)) return fail(why);
    fs.fdateCreation = stamp_of<FDATE>(st.fdate_creation);
    fs.ftimeCreation = stamp_of<FTIME>(st.ftime_creation);
    fs.fdateLastAccess = stamp_of<FDATE>(st.fdate_access);
    fs.ftimeLastAccess = stamp_of<FTIME>(st.ftime_access);
    fs.fdateLastWrite = stamp_of<FDATE>(st.fdate_write);
    fs.ftimeLastWrite = stamp_of<FTIME>(st.ftime_write);
    fs.cbFile = st.size;
    fs.cbFileAlloc = st.allocated;
    fs.attrFile = st.attr;
    return NO_ERROR;
}

// The stamp, then the attribute word: the order every extraction sets them
// in (extractor.h).  A failure of the word is said before one of the stamp.
APIRET set_standard(EntryHandle& entry, const FILESTATUS3& fs) {
    Error stamp_why, word_why;
    const bool stamped =
        entry.set_last_write(word_of(fs.fdateLastWrite), word_of(fs.ftimeLastWrite), stamp_why);
    if (!entry.set_attributes(fs.attrFile, word_why)) return fail(word_why);
    return stamped ? NO_ERROR : fail(stamp_why);
}

APIRET set_eas(PCSZ path, EAOP2& op) {
    last_ea_outcome = EaOutcome{};
    if (op.fpFEA2List == nullptr) return fail(ERROR_INVALID_PARAMETER, "no EA list given");
    const auto* list = reinterpret_cast<const std::uint8_t*>(op.fpFEA2List);
    // As on OS/2, the list is as long as its cbList says; the caller vouches
    // for that much memory.
    const std::uint32_t cblist = get_le32(list);
    const Fea2Parse parsed = parse_fea2list(list, cblist);
    if (!parsed.sound()) {
        op.oError = static_cast<ULONG>(parsed.fault_offset);
        return fail(ERROR_EA_LIST_INCONSISTENT, parsed.fault);
    }
    return on_entry(path, [&](EntryHandle& entry) {
        last_ea_outcome = entry.set_eas(parsed.eas);
        if (!last_ea_outcome.refused.empty()) {
            const EaRefusal& first = last_ea_outcome.refused.front();
            op.oError = static_cast<ULONG>(parsed.eas[first.index].offset);
            return fail(first.why);
        }
        if (!last_ea_outcome.ok()) {
            op.oError = 0;
            return fail(last_ea_outcome.whole);
        }
        return NO_ERROR;
    });
}

}  // namespace

APIRET DosError(ULONG flags) {
    // Linux shows no pop-ups for hard errors or exceptions; a failure already
    // comes back as a return code.
    return (flags & ~ULONG{0x0003}) == 0 ? NO_ERROR : ERROR_INVALID_PARAMETER;
}

APIRET DosCreateDir(PCSZ path, EAOP2* peaop2) {
    MappedPath mapped;
    std::unique_ptr<ExtractRoot> temp_root;
    std::unique_lock turn(root_turns);
    ExtractRoot* root = place_of_call(path, mapped, temp_root);
    if (root == nullptr) return ERROR_ACCESS_DENIED;
    Error why;
    bool existed = false;
    std::unique_ptr<EntryHandle> dir = root->make_directory(mapped, existed, why);
    turn.unlock();
    if (!dir) return why.err == EEXIST ? fail(ERROR_ACCESS_DENIED, why.reason) : fail(why);
    os2_bind_entry(path, std::move(dir));
    if (existed) return fail(ERROR_ALREADY_EXISTS, std::strerror(EEXIST));
    if (peaop2 != nullptr) return DosSetPathInfo(path, FIL_QUERYEASIZE, peaop2, sizeof *peaop2, 0);
    return NO_ERROR;
}

APIRET DosQueryPathInfo(PCSZ path, ULONG level, PVOID info, ULONG cbInfoBuf) {
    if (level != FIL_STANDARD) return fail(ERROR_INVALID_LEVEL, "information level not supported");
    if (info == nullptr || cbInfoBuf < sizeof(FILESTATUS3))
        return fail(ERROR_BUFFER_OVERFLOW, "buffer too small for the information");
    return on_entry(path, [&](EntryHandle& entry) {
        return query_standard(entry, *static_cast<FILESTATUS3*>(info));
    });
}

APIRET DosSetPathInfo(PCSZ path, ULONG level, PVOID info, ULONG cbInfoBuf, ULONG options) {
    (void)options;  // write-through or not, each call reaches the file system at once
    if (level == FIL_STANDARD) {
        if (info == nullptr || cbInfoBuf < sizeof(FILESTATUS3))
            return fail(ERROR_INVALID_PARAMETER, "buffer too small for the information");
        return on_entry(path, [&](EntryHandle& entry) {
            return set_standard(entry, *static_cast<const FILESTATUS3*>(info));
        });
    }
    if (level == FIL_QUERYEASIZE) {
        if (info == nullptr || cbInfoBuf < sizeof(EAOP2))
            return fail(ERROR_INVALID_PARAMETER, "buffer too small for an EAOP2");
        return set_eas(path, *static_cast<EAOP2*>(info));
    }
    return fail(ERROR_INVALID_LEVEL, "information level not supported");
}

ExtractRoot* os2_open_root(PCSZ folder, const ExtractOptions& options) {
    const std::lock_guard turn(root_turns);
    run_root = open_root(folder, options);
    return run_root.get();
}

void os2_protect(dev_t dev, ino_t ino) {
    const std::lock_guard turn(root_turns);
    protected_files.emplace_back(dev, ino);
    if (run_root) run_root->protect(dev, ino);
}

void os2_close_root() {
    const std::lock_guard turn(root_turns);
    run_root.reset();
    protected_files.clear();
}

namespace {
thread_local MadeAhead* made_ahead = nullptr;
}

MadeAhead make_output_file_ahead(PCSZ path) {
    MadeAhead made{.path = path};
    MappedPath mapped;
    std::unique_ptr<ExtractRoot> temp_root;
    const std::lock_guard turn(root_turns);
    if (ExtractRoot* root = place_of_call(path, mapped, temp_root); root != nullptr)
        made.handle = root->create_file(mapped, made.why);
    else
        made.why = refusal(EACCES, last_reason);
    return made;
}

void os2_take_made_ahead(MadeAhead* made) {
    made_ahead = made;
}

EntryHandle* create_output_file(PCSZ path) {
    if (made_ahead != nullptr && made_ahead->path == path) {
        MadeAhead& made = *std::exchange(made_ahead, nullptr);
        if (!made.handle) {
            fail(made.why);
            return nullptr;
        }
        EntryHandle* handle = os2_bind_entry(path, std::move(made.handle));
        bound.made = &made;
        return handle;
    }
    MappedPath mapped;
    std::unique_ptr<ExtractRoot> temp_root;
    std::unique_lock turn(root_turns);
    ExtractRoot* root = place_of_call(path, mapped, temp_root);
    if (root == nullptr) return nullptr;
    Error why;
    std::unique_ptr<EntryHandle> file = root->create_file(mapped, why);
    turn.unlock();
    if (!file) {
        fail(why);
        return nullptr;
    }
    return os2_bind_entry(path, std::move(file));
}

EntryHandle* os2_bind_entry(PCSZ path, std::unique_ptr<EntryHandle> handle) {
    os2_end_entry();
    MappedPath mapped;
    if (Error why; !map_os2_path(path, mapped, why))
        mapped.parts.clear();  // names nothing: never matched
    bound.path = std::move(mapped);
    bound.handle = std::move(handle);
    return bound.handle.get();
}

bool os2_end_entry() {
    if (!bound.handle) return true;
    Error why;
    const bool closed = bound.handle->close(why);
    unbind();
    if (!closed) fail(why);
    return closed;
}

void os2_abandon_entry() {
    if (!bound.handle) return;
    Error why;
    if (bound.handle->replaces())
        bound.handle->discard();
    else
        bound.handle->close(why);
    unbind();
}

const EaOutcome& os2_ea_outcome() {
    return last_ea_outcome;
}

const char* os2_last_reason() {
    return last_reason.c_str();
}

}  // namespace cv
