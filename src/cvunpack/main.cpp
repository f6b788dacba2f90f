#include "cvunpack/cvunpack.h"

int main(int argc, char** argv) {
    return cv::run_unpacker(argc, argv);
}
