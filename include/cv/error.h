// Why an operation did not happen: the one error value of every operation in
// the core that can fail (damage found in a packed file is an event of the
// reader's instead, see archive.h).
#pragma once

#include <string>

#include "cv/api.h"

namespace cv {

struct CV_API Error {
    // An errno value; for a refusal of ours the one that fits it best (EXDEV
    // for a path that leaves the folder, EINVAL for a stamp that names no
    // moment or a text that is no pattern, ...).  0 with an empty reason: no
    // error.
    int err = 0;
    // The reason in words ("path leaves the folder through a symbolic
    // link", "No such file or directory", ...), ready to follow
    // "cannot create: " in a message.
    std::string reason;

    bool is_set() const { return err != 0 || !reason.empty(); }
};

// errno's value in errno's words.
CV_API Error system_error(int err);
// A refusal of ours, in our words.
CV_API Error refusal(int err, std::string reason);

}  // namespace cv
