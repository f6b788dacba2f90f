// What each fuzz target asserts about one input, kept apart from libFuzzer so
// that the test suite replays the committed inputs through the very same
// checks.  Every check returns an empty string when the input was handled as
// promised, otherwise a line saying which promise was broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace cvtest {
class Sandbox;
}

namespace cv::fuzzcheck {

// Input: byte 0 picks the number of piece sizes (low 4 bits) and the work
// area's offset from an 8-byte boundary (bits 4 to 6), byte 1 the fill of the
// work area, then the piece sizes, then the stream.  The engine must keep its
// callback promises and do exactly what the reference decoder does.
std::string check_explode(const std::uint8_t* data, std::size_t n);

// Input: byte 0 bit 0 picks how the capacity is given: 0, absolutely by the
// rest of bytes 0 and 1 (0 to 32767); 1, as the reference's size plus byte 1
// taken as a signed number (never below 0).  Byte 2 fills the work area; the
// stream follows.  explode_buffer must give the reference's result and count,
// and its bytes as far as the capacity reaches; input and output lie in
// buffers of exactly their sizes, so ASan sees any access past them.
std::string check_explode_buffer(const std::uint8_t* data, std::size_t n);

// Input: byte 0 picks litmode (bit 0) and dictbits (4 + the rest modulo 3),
// byte 1 the level (1 + modulo 9), byte 2 the piece size for the engine's
// reads; the rest is the data.  Compressed and expanded, it comes back.
std::string check_roundtrip(const std::uint8_t* data, std::size_t n);

// Delivered whole, a byte at a time, and in pieces whose sizes come from the
// input's own bytes, the events are the same; they keep the promises on
// order and framing; passing over data or not decoding changes only the
// data; stored chunks handed out by position lie where they are said to;
// the pull reader over a pipe and, passing over data or stored chunks, over
// a file that seeks gives the same events as the push reader, and so does
// the reader that decodes on several threads.
std::string check_pushsplit(const std::uint8_t* data, std::size_t n);

// Any packed file, read with salvage.  The reading keeps the promises of
// check_salvage_sequence (every byte in exactly one header, chunk, EA block
// or range passed over; support/archive_checks.h), gives the same events however the input is
// split, with or without decoding or data, through the pull reader over a pipe and a file and on
// several threads; and a file that a plain reading finds sound reads as it
// does there.
std::string check_salvage(const std::uint8_t* data, std::size_t n);

// Input: byte 0 the chunk size (1 to 200, or steps of 1024 up to 57,344);
// byte 1 compression on (bit 0), litmode (bit 1), dictbits (4 + bits 2-3
// modulo 3), level (1 + bits 4-7 modulo 9); byte 2 threads (1 + bit 0) and
// the size of the pieces written (bits 1-7); then entries, each: a control
// byte (bit 0 directory, bits 1-7 the name's length), the name, a byte for
// the stamp and attributes, two bytes of size and one of pattern length (the
// data repeats that many input bytes, or counts up when 0), one byte of EA
// count and the EAs, each a flag byte, a name length byte, the name, a value
// length byte and the value.  A name the writer must refuse (empty, a NUL;
// an EA's too) ends the entries there.
std::string check_writeread(const std::uint8_t* data, std::size_t n);

// Any block as an EA list: the parser stays inside it and says what it holds.
std::string check_ealist(const std::uint8_t* data, std::size_t n);

// Input: byte 0 is the size asked for, the rest an OS/2 icon file.  The
// decoder stays inside it, draws only what its bits allow, and the PNG of
// the picture reads back to it.
std::string check_icon(const std::uint8_t* data, std::size_t n);

// Input: byte 0 picks the output (bit 0: tar, else zip), the rest is any
// packed file, converted in memory: no failure, notes only about entries
// begun, and a finished archive whatever the damage.
std::string check_convert(const std::uint8_t* data, std::size_t n);

// Any packed file, a whole run of the unpacker in a throwaway folder: a
// documented status and nothing beside the folder changed.  One sandbox
// serves every run.
class UnpackCheck {
  public:
    explicit UnpackCheck(bool quiet);
    ~UnpackCheck();
    std::string operator()(const std::uint8_t* data, std::size_t n);

  private:
    std::unique_ptr<cvtest::Sandbox> box_;
    bool quiet_;
};

// For the fuzz targets: a broken promise is a crash, with the reason first.
void crash_on(const std::string& fault);

}  // namespace cv::fuzzcheck
