/*
 * Turns the input bytes into writer options and a list of entries, writes them, and checks that
 * reading the result back gives the same entries. The generator also predicts whether the writer
 * must refuse the last entry, and the check takes one of two paths on that. With two threads, the
 * output must also equal that of one thread byte for byte.
 */
#include "checks/checks.h"
#include "support/archive_checks.h"

namespace cv::fuzzcheck {

using namespace cv::archivecheck;

std::string check_writeread(const std::uint8_t* bytes, std::size_t n) {
    InputBytes in(bytes, n);
    WriterOptions options;
    const std::uint8_t b0 = in.byte(), b1 = in.byte(), b2 = in.byte();
    // Small sizes go byte by byte, larger ones in steps of 1024: 199 gives 200, 200 gives 1024 and
    // 255 gives 57344.
    options.chunk_size = b0 < 200 ? b0 + 1u : (b0 - 199u) * 1024u;
    options.compress = b1 & 1;
    // For b1 = 0x59, compress is on, litmode is 0, dictbits is 6 and level is 6. The remainders
    // keep dictbits within 4 to 6 and level within 1 to 9.
    options.implode.litmode = b1 >> 1 & 1;
    options.implode.dictbits = 4 + (b1 >> 2 & 3) % 3;
    options.implode.level = 1 + (b1 >> 4) % 9;
    options.threads = 1 + (b2 & 1);
    const std::size_t piece = 1 + (b2 >> 1) * 97u;
    // Every chunk compressed costs the compressor's set-up (milliseconds under
    // the sanitizers at levels 7 to 9, whose optimal parses are slow besides):
    // the data is cut to a number of chunks, still several times the
    // writer's window of chunks in flight, and to a number of bytes.
    std::size_t chunks_left = options.compress ? 16 : 256;
    std::size_t bytes_left = options.compress && options.implode.level >= 7 ? 4096 : 32768;

    std::vector<cvtest::PackEntry> entries;
    bool refused = false;
    while (!in.empty() && entries.size() < 64) {
        const std::uint8_t control = in.byte();
        cvtest::PackEntry e;
        e.meta.is_directory = control & 1;
        const Bytes name = in.bytes(control >> 1);
        e.meta.name.assign(name.begin(), name.end());
        const std::uint8_t stamp = in.byte();
        e.meta.fattr = stamp & 0x27;
        e.meta.fyear = static_cast<std::int16_t>(stamp >> 1);
        e.meta.fmonth = static_cast<std::int16_t>(1 + stamp % 12);
        e.meta.fday = static_cast<std::int16_t>(1 + stamp % 28);
        e.meta.fhour = static_cast<std::int16_t>(stamp % 24);
        e.meta.fminute = static_cast<std::int16_t>(stamp % 60);
        e.meta.ftwosec = static_cast<std::int16_t>(stamp % 30);
        std::size_t size = in.byte();
        size |= static_cast<std::size_t>(in.byte()) << 8;
        const Bytes pattern = in.bytes(in.byte());
        if (!e.meta.directory()) {
            // Capping by both budgets keeps the unsigned subtractions below from wrapping. With
            // chunks of 100 bytes and 16 left, a size of 5000 becomes 1600 and uses up all 16, so
            // later files are empty.
            size = std::min({size, bytes_left, chunks_left * options.chunk_size});
            bytes_left -= size;
            chunks_left -= (size + options.chunk_size - 1) / options.chunk_size;
            e.data.resize(size);
            // Without a pattern, k / 251 shifts the sequence, so that it does not simply repeat
            // every 256 bytes.
            for (std::size_t k = 0; k < size; k++)
                e.data[k] = pattern.empty() ? static_cast<std::uint8_t>(k * 7 + k / 251)
                                            : pattern[k % pattern.size()];
        }
        bool bad_ea = false;
        for (int k = in.byte(); k > 0 && !in.empty(); k--) {
            Fea2Item ea;
            ea.flags = in.byte();
            const Bytes ea_name = in.bytes(in.byte());
            ea.name.assign(ea_name.begin(), ea_name.end());
            ea.value = in.bytes(in.byte());
            Error why;
            // One EA that does not fit marks the whole entry, and later ones cannot clear it.
            bad_ea = bad_ea || !fea2_item_fits(ea, why);
            e.meta.eas.push_back(std::move(ea));
        }
        // Added before the test for refusal, so a refused entry is the last in the list, and the
        // writer must have accepted exactly entries.size() - 1.
        entries.push_back(std::move(e));
        if (name.empty() || std::find(name.begin(), name.end(), 0) != name.end() || bad_ea) {
            refused = true;
            break;
        }
    }

    // Declared before the writer, so that it outlives the sink that fills it.
    Bytes packed;
    ArchiveWriter w(sink_to_vector(packed), options);
    std::size_t accepted = 0;
    const bool ok = write_entries(w, entries, piece, accepted);
    if (refused) {
        if (ok || accepted != entries.size() - 1) return "a name it must refuse was taken";
        if (!w.error().is_set()) return "refused without saying why";
        // A failure must last: neither finishing nor adding a valid entry may succeed after it.
        if (w.finish() || w.add_directory({.name = "X"})) return "went on after failing";
        if (w.bytes_written() != packed.size()) return "bytes_written is not what the sink got";
        // With one thread everything before the refusal is out.
        if (options.threads == 1) {
            // The refused entry must not be expected in the output.
            entries.pop_back();
            if (std::string f = compare_read_back(packed, entries, options); !f.empty())
                return "before the refusal: " + f;
        }
        return "";
    }
    if (!ok) return "writer failed: " + w.error().reason;
    if (w.bytes_written() != packed.size()) return "bytes_written is not what the sink got";
    if (std::string f = compare_read_back(packed, entries, options); !f.empty()) return f;
    if (options.threads > 1) {
        Bytes single;
        WriterOptions one = options;
        one.threads = 1;
        ArchiveWriter w1(sink_to_vector(single), one);
        // The output of two threads has already read back correctly, so a difference here lies in
        // the bytes, not in the entries.
        if (!write_entries(w1, entries, piece, accepted))
            return "one thread failed: " + w1.error().reason;
        if (single != packed) return "threads change the bytes";
    }
    return "";
}

}  // namespace cv::fuzzcheck
