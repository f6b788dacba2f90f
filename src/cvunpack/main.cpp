#include "cvunpack/cvunpack.h"

int main(int argc, char** argv) {
    cv::settle_local_time_zone();
    cv::remove_pending_files_on_signals();
    return cv::run_unpacker(argc, argv);
}
