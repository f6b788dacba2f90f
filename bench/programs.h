// Whole runs of the programs against their peers (see programs.cpp).
#pragma once

#include <string>

namespace bench {

struct Programs {
    std::string cvunpack, cvpack;  // the built programs
};

void bench_programs(const Programs& programs);

}  // namespace bench
