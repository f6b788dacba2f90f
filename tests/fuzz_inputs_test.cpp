// Every committed fuzz input, the seeds and each fault ever found, still
// passes the checks of its fuzz target; in the sanitizer build too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "checks/checks.h"
#include "support/testutil.h"

namespace {

// The files of fuzz/corpus/<target>/ and fuzz/regressions/<target>/.
std::vector<std::string> inputs_of(const std::string& target) {
    std::vector<std::string> files;
    for (const char* kind : {"corpus", "regressions"}) {
        const std::filesystem::path dir =
            std::filesystem::path(CV_SOURCE_DIR) / "fuzz" / kind / target;
        // The throwing form of directory_iterator is used below, so a target lacking one of the
        // two folders is skipped here; lacking both, it yields an empty list.
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.is_regular_file()) files.push_back(e.path().string());
    }
    // Directory order is unspecified; sorting full paths makes the replay order repeatable, corpus
    // files before regressions.
    std::sort(files.begin(), files.end());
    return files;
}

template <class Check>
void replay(const std::string& target, Check check) {
    const auto files = inputs_of(target);
    // Without this, a misspelled target or missing folder would pass with nothing checked. ASSERT
    // needs a void function and returns from replay alone.
    ASSERT_FALSE(files.empty()) << "no inputs for " << target;
    for (const auto& f : files) {
        const cv::Bytes data = cvtest::read_file(f);
        // A check reports success as an empty string; EXPECT lets the remaining files run after a
        // failure.
        EXPECT_EQ(check(data.data(), data.size()), "") << f;
    }
}

}  // namespace

TEST(FuzzInputs, EngineKeepsItsPromisesAndMatchesAPlainDecoding) {
    replay("explode", cv::fuzzcheck::check_explode);
}

TEST(FuzzInputs, CompressedDataComesBackExactly) {
    replay("roundtrip", cv::fuzzcheck::check_roundtrip);
}

TEST(FuzzInputs, EaListsParseWithinTheirBlock) {
    replay("ealist", cv::fuzzcheck::check_ealist);
}

TEST(FuzzInputs, ConversionsFinishWhateverTheDamage) {
    replay("convert", cv::fuzzcheck::check_convert);
}

TEST(FuzzInputs, UnpackRunsStayInTheirFolder) {
    cv::fuzzcheck::UnpackCheck check(true);
    // replay takes its check by value, so the lambda captures by reference to run every input
    // through this one object, not a copy.
    replay("unpack", [&](const std::uint8_t* d, std::size_t n) { return check(d, n); });
}
