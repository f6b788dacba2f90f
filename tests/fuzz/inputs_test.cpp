// Every committed fuzz input, the seeds and each fault ever found, still
// passes the checks of its fuzz target; in the sanitizer build too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "checks/checks.h"
#include "support/archive_checks.h"
#include "support/testutil.h"

namespace {

// The files of fuzz/corpus/<target>/ and fuzz/regressions/<target>/.
std::vector<std::string> inputs_of(const std::string& target) {
    std::vector<std::string> files;
    for (const char* kind : {"corpus", "regressions"}) {
        const std::filesystem::path dir =
            std::filesystem::path(CV_SOURCE_DIR) / "fuzz" / kind / target;
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.is_regular_file()) files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

template <class Check>
void replay(const std::string& target, Check check) {
    const auto files = inputs_of(target);
    ASSERT_FALSE(files.empty()) << "no inputs for " << target;
    for (const auto& f : files) {
        const cvtest::Bytes data = cvtest::read_file(f);
        EXPECT_EQ(check(data.data(), data.size()), "") << f;
    }
}

}  // namespace

TEST(FuzzInputs, EngineKeepsItsPromisesAndMatchesAPlainDecoding) {
    replay("explode", cv::fuzzcheck::check_explode);
}

TEST(FuzzInputs, ExplodeBufferGivesWhatThePlainDecodingGives) {
    replay("explode_buffer", cv::fuzzcheck::check_explode_buffer);
}

TEST(FuzzInputs, CompressedDataComesBackExactly) {
    replay("roundtrip", cv::fuzzcheck::check_roundtrip);
}

TEST(FuzzInputs, EaListsParseWithinTheirBlock) {
    replay("ealist", cv::fuzzcheck::check_ealist);
}

TEST(FuzzInputs, IconsDecodeWithinTheirBits) {
    replay("icon", cv::fuzzcheck::check_icon);
}

TEST(FuzzInputs, ConversionsFinishWhateverTheDamage) {
    replay("convert", cv::fuzzcheck::check_convert);
}

TEST(FuzzInputs, UnpackRunsStayInTheirFolder) {
    cv::fuzzcheck::UnpackCheck check(true);
    replay("unpack", [&](const std::uint8_t* d, std::size_t n) { return check(d, n); });
}

TEST(FuzzInputs, PushReaderGivesTheSameEventsForEverySplit) {
    replay("pushsplit", cv::fuzzcheck::check_pushsplit);
}

TEST(FuzzInputs, SalvageAccountsForEveryByteHoweverItIsRead) {
    replay("salvage", cv::fuzzcheck::check_salvage);
}

TEST(FuzzInputs, WrittenEntriesReadBackExactly) {
    replay("writeread", cv::fuzzcheck::check_writeread);
}

// Every committed packed file of the unpacker's corpus and every packed file
// that ever made a target fail, cut into two pieces at every offset and given
// a byte at a time, reads as it does given whole.
TEST(FuzzInputs, PackedFilesReadTheSameInEveryTwoPieceSplit) {
    std::vector<std::string> files = inputs_of("unpack");
    const std::filesystem::path regressions =
        std::filesystem::path(CV_SOURCE_DIR) / "fuzz" / "regressions" / "pushsplit";
    if (std::filesystem::is_directory(regressions))
        for (const auto& f : std::filesystem::directory_iterator(regressions))
            files.push_back(f.path().string());
    ASSERT_FALSE(files.empty());
    using cv::archivecheck::first_difference;
    using cv::archivecheck::push_events;
    for (const auto& f : files) {
        const cvtest::Bytes data = cvtest::read_file(f);
        const auto whole = push_events(data.data(), data.size(), {});
        EXPECT_EQ(first_difference(push_events(data.data(), data.size(), {1}), whole), "") << f;
        for (std::size_t cut = 1; cut < data.size(); cut++) {
            const std::string d =
                first_difference(push_events(data.data(), data.size(), {cut, data.size()}), whole);
            ASSERT_EQ(d, "") << f << " cut at " << cut;
        }
    }
}
