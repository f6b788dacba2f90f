#include "cv/error.h"

#include <cstring>
#include <utility>

namespace cv {

Error system_error(int err) {
    return {err, std::strerror(err)};
}

Error refusal(int err, std::string reason) {
    return {err, std::move(reason)};
}

}  // namespace cv
