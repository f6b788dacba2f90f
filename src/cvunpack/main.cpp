#include "cvunpack/cvunpack.h"

int main(int argc, char** argv) {
    cv::unpackmain(argc, argv);
}
