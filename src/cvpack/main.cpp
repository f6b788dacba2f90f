#include "cvpack/cvpack.h"

int main(int argc, char** argv) {
    return cvpack::run(argc, argv);
}
