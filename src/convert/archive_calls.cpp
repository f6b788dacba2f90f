#include "convert/archive_calls.h"

#include <dlfcn.h>

#include <optional>

namespace cv::convert {

namespace {

struct Loaded {
    std::optional<ArchiveCalls> calls;
    std::string why;
};

Loaded load() {
    Loaded l;
    // By the name the library's package installs, which the build found; the
    // handle is never closed, since the calls may be made until the process
    // ends.
    void* lib = dlopen(CV_LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* text = dlerror();
        l.why = std::string("cannot load ") + CV_LIBARCHIVE_SONAME + ": " +
                (text != nullptr ? text : "not found");
        return l;
    }
    ArchiveCalls c;
#define CV_ARCHIVE_CALL(name)                                                \
    c.name = reinterpret_cast<decltype(c.name)>(dlsym(lib, #name));          \
    if (c.name == nullptr) {                                                 \
        l.why = std::string(CV_LIBARCHIVE_SONAME) + " has no call " + #name; \
        return l;                                                            \
    }
    CV_ARCHIVE_CALLS(CV_ARCHIVE_CALL)
#undef CV_ARCHIVE_CALL
    l.calls = c;
    return l;
}

}  // namespace

const ArchiveCalls* archive_calls(std::string& why) {
    static const Loaded loaded = load();
    if (!loaded.calls) {
        why = loaded.why;
        return nullptr;
    }
    return &*loaded.calls;
}

}  // namespace cv::convert
