// What the disk layer did, counted for the tests, and a switch that makes it
// resolve paths as it does on a kernel without openat2.  Counting costs an
// addition per event; nothing in the layer depends on the counts.
#pragma once

#include <cstdint>

namespace cv::disk_testing {

struct Counts {
    std::uint64_t folder_reads = 0;  // folders listed (one readdir pass each)
    std::uint64_t names_read = 0;    // names those passes returned
    std::uint64_t resolutions = 0;   // paths resolved beneath a root (openat2 or a walk)
    std::uint64_t eas_offered = 0;   // EAs handed to EntryHandle::set_eas, all calls together
    std::uint64_t ea_writes = 0;     // extended attributes set or removed, or tried
};

Counts counts();
void reset_counts();

// true: every path is resolved one component at a time, following no
// symbolic link, as where openat2 does not exist.
void set_without_openat2(bool on);

// How EntryHandle::copy_from copied: calls that finished in the kernel, and
// calls that went (wholly or partly) through a buffer.
struct CopyCounts {
    std::uint64_t in_kernel = 0;
    std::uint64_t through_buffer = 0;
};
CopyCounts copy_counts();
void reset_copy_counts();

// true: copy_from never asks the kernel to copy, as where it cannot.
void set_without_copy_file_range(bool on);

}  // namespace cv::disk_testing
