// Packed file to zip, through minizip writing to a PositionalSink by way of
// its own I/O callbacks.  minizip writes the headers, the data and the
// central directory; what it takes as given is ours: the two extra fields,
// "version made by", the DOS stamp and the external attributes.
#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "convert/plan.h"
#include "cv/convert.h"

namespace cv {

namespace {

constexpr std::uint16_t kOs2EaField = 0x0009;
constexpr std::uint16_t kUnicodePathField = 0x7075;
// "Version made by": host system 6 (HPFS) in the high byte, zip 2.0 in the low.
constexpr uLong kMadeBy = 6 << 8 | 20;
constexpr std::uint8_t kDosDirectory = 0x10;
constexpr std::size_t kMaxField = 0xFFFF;  // an extra field's data, and all of them together

void put16(std::vector<std::uint8_t>& v, std::uint32_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
}

std::uint32_t crc_of(std::span<const std::uint8_t> bytes) {
    uLong crc = crc32(0, Z_NULL, 0);
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1u << 30);
        crc = crc32(crc, bytes.data() + at, static_cast<uInt>(n));
        at += n;
    }
    return static_cast<std::uint32_t>(crc);
}

// The block as raw deflate, or nothing when that is not smaller.
std::vector<std::uint8_t> deflated(std::span<const std::uint8_t> block) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(block.size())));
    z.next_in = const_cast<Bytef*>(block.data());
    z.avail_in = static_cast<uInt>(block.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int r = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (r != Z_STREAM_END || out.size() >= block.size()) return {};
    return out;
}

// The OS/2 EA field of the local header and of the central header, or false
// when the block does not fit in an extra field.
bool ea_fields(std::span<const std::uint8_t> block, std::size_t room,
               std::vector<std::uint8_t>& local, std::vector<std::uint8_t>& central) {
    const std::vector<std::uint8_t> packed = deflated(block);
    const bool compressed = !packed.empty();
    const std::span<const std::uint8_t> data = compressed ? std::span(packed) : block;
    const std::size_t tsize = 4 + 2 + 4 + data.size();  // BSize, CType, EACRC, data
    if (4 + tsize > room) return false;
    put16(local, kOs2EaField);
    put16(local, static_cast<std::uint32_t>(tsize));
    put32(local, static_cast<std::uint32_t>(block.size()));
    put16(local, compressed ? Z_DEFLATED : 0);
    put32(local, crc_of(block));
    local.insert(local.end(), data.begin(), data.end());
    put16(central, kOs2EaField);
    put16(central, 4);
    put32(central, static_cast<std::uint32_t>(block.size()));
    return true;
}

void unicode_path_field(const convert::EntryPlan& p, std::vector<std::uint8_t>& out) {
    put16(out, kUnicodePathField);
    put16(out, static_cast<std::uint32_t>(1 + 4 + p.utf8_name.size()));
    out.push_back(1);  // version
    put32(out, crc_of({reinterpret_cast<const std::uint8_t*>(p.name.data()), p.name.size()}));
    out.insert(out.end(), p.utf8_name.begin(), p.utf8_name.end());
}

// The stamp words as minizip's DOS date.  minizip takes a dosDate of 0 to
// mean "work it out from tmz_date", so an all-zero stamp is spelled as the
// date fields that its formula turns into 0 within the 32 bits it writes:
// day 0, a month whose 32 * (month + 1) is 65536, year 1980.
void set_dos_time(zip_fileinfo& fi, std::uint16_t fdate, std::uint16_t ftime) {
    fi.dosDate = uLong{fdate} << 16 | ftime;
    if (fi.dosDate == 0) {
        fi.tmz_date.tm_year = 1980;
        fi.tmz_date.tm_mon = 2047;
    }
}

class ZipConverter final : public convert::InOrderConverter {
  public:
    ZipConverter(PositionalSink sink, ConvertOptions options)
        : InOrderConverter("zip"), sink_(std::move(sink)), names_(std::move(options.to_utf8)) {
        zlib_filefunc64_def io{};
        io.zopen64_file = [](voidpf opaque, const void*, int) -> voidpf { return opaque; };
        io.zread_file = [](voidpf, voidpf, void*, uLong) -> uLong { return 0; };
        io.zwrite_file = [](voidpf, voidpf stream, const void* buf, uLong size) -> uLong {
            return static_cast<ZipConverter*>(stream)->put(buf, size);
        };
        io.ztell64_file = [](voidpf, voidpf stream) -> ZPOS64_T {
            return static_cast<ZipConverter*>(stream)->pos_;
        };
        io.zseek64_file = [](voidpf, voidpf stream, ZPOS64_T offset, int origin) -> long {
            return static_cast<ZipConverter*>(stream)->seek(offset, origin);
        };
        io.zclose_file = [](voidpf, voidpf) -> int { return 0; };
        io.zerror_file = [](voidpf, voidpf stream) -> int {
            return static_cast<ZipConverter*>(stream)->sink_error_.is_set() ? 1 : 0;
        };
        io.opaque = this;
        zip_ = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &io);
        if (zip_ == nullptr) error_ = refusal(EIO, "zip: could not start the archive");
    }

    // Abandoned before finish(): minizip only frees what it holds, since the
    // bytes it would still write are refused.
    ~ZipConverter() override {
        if (zip_ == nullptr) return;
        sink_error_ = refusal(ECANCELED, "abandoned");
        zipClose(zip_, nullptr);
    }

    bool begin_entry(const EntryInfo& entry, std::span<const std::uint8_t> eas) override {
        if (!open_entry(entry)) return false;
        const convert::EntryPlan p = names_.plan(entry);
        skipping_ = p.skip;
        if (skipping_) {
            note("left out: " + p.why);
            return true;
        }

        std::vector<std::uint8_t> local, central;
        // A name that gave no valid UTF-8 (a raw code page) keeps its bytes only.
        if (!p.plain && p.utf8_valid) unicode_path_field(p, local);
        central = local;
        if (!eas.empty() && !ea_fields(eas, kMaxField - local.size(), local, central))
            note("EAs left out: " + std::to_string(eas.size()) +
                 " bytes do not fit in a zip extra field, even deflated");

        zip_fileinfo fi{};
        set_dos_time(fi, entry.meta.fdate_word(), entry.meta.ftime_word());
        fi.external_fa = p.directory ? kDosDirectory : (entry.meta.fattr & 0xFF);
        const int method = size_ == 0 ? 0 : Z_DEFLATED;
        const int r = zipOpenNewFileInZip4_64(
            zip_, p.name.c_str(), &fi, local.data(), static_cast<uInt>(local.size()),
            central.data(), static_cast<uInt>(central.size()), nullptr, method,
            Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeBy, 0, 0);
        if (r != ZIP_OK) return fail_zip("could not begin " + p.name, r);
        return true;
    }

    bool finish() override {
        if (!may_finish()) return false;
        zipFile z = zip_;
        zip_ = nullptr;
        const int r = zipClose(z, nullptr);
        if (r != ZIP_OK) return fail_zip("could not write the central directory", r);
        return true;
    }

  private:
    uLong put(const void* buf, uLong size) {
        if (sink_error_.is_set()) return 0;
        if (!sink_(pos_, {static_cast<const std::uint8_t*>(buf), size}, sink_error_)) {
            if (!sink_error_.is_set()) sink_error_ = refusal(EIO, "the output refused the bytes");
            return 0;
        }
        pos_ += size;
        end_ = std::max(end_, pos_);
        return size;
    }

    long seek(ZPOS64_T offset, int origin) {
        std::uint64_t base = 0;
        if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = pos_;
        if (origin == ZLIB_FILEFUNC_SEEK_END) base = end_;
        pos_ = base + offset;
        return 0;
    }

    bool put_data(std::span<const std::uint8_t> piece) override {
        const int r = zipWriteInFileInZip(zip_, piece.data(), static_cast<unsigned>(piece.size()));
        if (r != ZIP_OK) return fail_zip("could not write file data", r);
        return true;
    }

    bool close_entry() override {
        const int r = zipCloseFileInZip(zip_);
        if (r != ZIP_OK) return fail_zip("could not finish an entry", r);
        return true;
    }

    bool fail_zip(const std::string& what, int code) {
        if (sink_error_.is_set()) return fail("zip: " + sink_error_.reason);
        return fail("zip: " + what + " (minizip error " + std::to_string(code) + ")");
    }

    PositionalSink sink_;
    convert::NamePlanner names_;
    zipFile zip_ = nullptr;
    std::uint64_t pos_ = 0, end_ = 0;
    Error sink_error_;
};

}  // namespace

std::unique_ptr<Converter> make_zip_converter(PositionalSink sink, ConvertOptions options) {
    return std::make_unique<ZipConverter>(std::move(sink), std::move(options));
}

PositionalSink positional_sink_to_vector(std::vector<std::uint8_t>& out) {
    return [&out](std::uint64_t offset, std::span<const std::uint8_t> bytes, Error& why) {
        if (offset > std::numeric_limits<std::size_t>::max() - bytes.size()) {
            why = refusal(EFBIG, "offset out of range");
            return false;
        }
        const std::size_t end = static_cast<std::size_t>(offset) + bytes.size();
        if (out.size() < end) out.resize(end);
        if (!bytes.empty()) std::memcpy(out.data() + offset, bytes.data(), bytes.size());
        return true;
    };
}

}  // namespace cv
