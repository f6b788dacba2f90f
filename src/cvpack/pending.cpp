// The subcommands before the archive reader, writer and disk layer arrive.
#include "cvpack/cvpack.h"

namespace cvpack {

namespace {
int pending(const char* what) {
    warn(std::string(what) + ": not in this build yet");
    return kUsage;
}
}  // namespace

int run_create(const CreateOptions&) {
    return pending("create");
}
int run_list(const ListOptions&) {
    return pending("list");
}
int run_test(const TestOptions&) {
    return pending("test");
}
int run_extract(const ExtractOptions&) {
    return pending("extract");
}

}  // namespace cvpack
