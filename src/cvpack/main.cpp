/*
 * Settles the local time zone, then hands the command line to cvpack::run.
 */
#include "cv/extract.h"
#include "cvpack/cvpack.h"

int main(int argc, char** argv) {
    cv::settle_local_time_zone();
    return cvpack::run(argc, argv);
}
