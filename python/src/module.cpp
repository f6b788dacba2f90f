// The extension module cvpack._cvpack: the core bound for the Python layer
// (python/cvpack), which shapes it like zipfile.
#include "common.h"

PYBIND11_MODULE(_cvpack, m) {
    m.doc() = "The cvpack core: reading, writing and extracting Corvane packed files";
    cvpy::bind_reading(m);
    cvpy::bind_writing(m);
}
