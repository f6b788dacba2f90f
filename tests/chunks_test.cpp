// How chunks become file contents: stored chunks are copied as they are,
// compressed ones are expanded, and a chunk that expands to the wrong size is
// reported without ever writing bytes left over from an earlier chunk.
#include <gtest/gtest.h>

#include "support/streamwriter.h"
#include "support/testutil.h"

using cvtest::Bytes;
using cvtest::concat;
using cvtest::file_with_chunks;
using cvtest::TempDir;

namespace {

// abcabcabc: three literals, a copy of 6 at distance 3, END.
const Bytes kAbcStream = {0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01, 0xFF};

}  // namespace

TEST(Chunks, StoredAndCompressedChunksGiveTheRightBytes) {
    Bytes padded = kAbcStream;
    padded.resize(100000, 0x55);  // bytes after END are not part of the stream
    struct Case {
        const char* what;
        Bytes entry;
        Bytes want;
        int status;
        const char* err;
    } cases[] = {
        {"stored chunk that is also a valid stream", file_with_chunks("F", 9, {{9, kAbcStream}}),
         kAbcStream, 0, ""},
        {"compressed chunk, a byte after its END",
         file_with_chunks("F", 9, {{9, concat(kAbcStream, {0})}}), cvtest::to_bytes("abcabcabc"), 0,
         ""},
        {"stored size 100000 above the file size", file_with_chunks("F", 9, {{9, padded}}),
         cvtest::to_bytes("abcabcabc"), 0, ""},
        {"compressed then stored",
         file_with_chunks("F", 13,
                          {{9, concat(kAbcStream, {0x77})}, {4, cvtest::to_bytes("wxyz")}}),
         cvtest::to_bytes("abcabcabcwxyz"), 0, ""},
        {"expands to fewer bytes than promised", file_with_chunks("F", 12, {{12, kAbcStream}}),
         concat(cvtest::to_bytes("abcabcabc"), Bytes(3, 0)), 4, "decodes to 9 bytes instead of 12"},
        {"expands to more bytes than promised", file_with_chunks("F", 5, {{5, kAbcStream}}),
         cvtest::to_bytes("abcab"), 4, "decodes to 9 bytes instead of 5"},
        // Cut inside the copy: the copy is lost with its token.
        {"damaged stream",
         file_with_chunks("F", 9, {{9, Bytes(kAbcStream.begin(), kAbcStream.end() - 2)}}),
         concat(cvtest::to_bytes("abc"), Bytes(6, 0)), 4, "decodes to 3 bytes instead of 9"},
    };
    for (const auto& c : cases) {
        TempDir cwd;
        // A stored chunk of X first, so that bytes left in the buffers would show.
        const Bytes before =
            cvtest::build_packed_file({{.name = "X", .data = Bytes(20, 'X')}}, {.compress = false});
        const auto later =
            cvtest::build_packed_file({{.name = "LATER", .data = cvtest::to_bytes("l")}});
        const auto r = cvtest::unpack_bytes(concat(concat(before, c.entry), later), cwd.path());
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_EQ(cvtest::read_file(cwd / "F"), c.want) << c.what;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
        // Diagnostics and the alert hook show nothing.
        std::vector<std::string> want = cvtest::title_lines();
        for (const char* line : {"Unpacking file X", "Unpacking file F", "Unpacking file LATER",
                                 "Corvane Unpacker Done"})
            want.push_back(line);
        EXPECT_EQ(r.out_lines(), want) << c.what;
        EXPECT_EQ(cvtest::read_file(cwd / "LATER"), cvtest::to_bytes("l")) << c.what;
    }
}

TEST(Chunks, StreamExpandingBeyondTheBufferEndsTheRun) {
    cvtest::BitWriter w;
    w.put(0, 8);  // binary literals
    w.put(6, 8);  // 4096-byte dictionary
    w.put(0, 1);  // literal 'a'
    w.put('a', 8);
    for (int i = 0; i < 2000; i++) {  // copies of 518 at distance 1
        w.put(1, 1);
        w.put(0, 7);    // length symbol 15
        w.put(254, 8);  // 262 + 254 + 2 = 518
        w.put(3, 2);    // distance symbol 0 (sent as 11)
        w.put(0, 6);
    }
    w.put(1, 1);  // END
    w.put(0, 7);
    w.put(255, 8);
    TempDir cwd;
    const auto r =
        cvtest::unpack_bytes(file_with_chunks("F", 1000000, {{1000000, w.bytes()}}), cwd.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out_lines().back(), "Invalid packed file; exiting");
    EXPECT_NE(r.err.find("expands beyond 1000000 bytes"), std::string::npos) << r.err;
}
