#include "cvunpack/cvunpack.h"

int main(int argc, char** argv) {
    cv::settle_local_time_zone();
    return cv::run_unpacker(argc, argv);
}
