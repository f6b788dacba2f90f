// Packed file to a POSIX pax tar, through libarchive writing to a ByteSink by
// way of its open callbacks.  libarchive lays out the headers, writes every
// extended attribute as a SCHILY.xattr record (the one kind that GNU tar,
// bsdtar and Python's tarfile all read; GNU tar warns about every
// LIBARCHIVE.xattr record, which libarchive would add by default) and pads
// the archive; we only say what each entry is.
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "convert/archive_calls.h"
#include "convert/plan.h"
#include "cv/convert.h"
#include "cv/stamp.h"

namespace cv {

namespace {

// libarchive takes a UTF-8 name only by way of the locale's multibyte form,
// and fails on (or, in 3.6, crashes over) a non-ASCII name in the C locale.
// So while it works for us this thread runs in C.UTF-8; the process's
// locale stays as it is.
class Utf8Locale {
  public:
    Utf8Locale() {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        if (utf8 != nullptr) old_ = uselocale(utf8);
    }
    ~Utf8Locale() {
        if (old_ != nullptr) uselocale(old_);
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;
    bool active() const { return old_ != nullptr; }

  private:
    locale_t old_ = nullptr;
};

class TarConverter final : public convert::InOrderConverter {
  public:
    TarConverter(ByteSink sink, ConvertOptions options)
        : InOrderConverter("tar"),
          sink_(std::move(sink)),
          names_(std::move(options.to_utf8)),
          fallback_time_(options.fallback_time.value_or(std::time(nullptr))) {
        std::string why;
        la_ = convert::archive_calls(why);
        if (la_ == nullptr) {
            fail("tar: " + why);
            return;
        }
        const Utf8Locale locale;
        a_ = la_->archive_write_new();
        if (a_ == nullptr || la_->archive_write_set_format_pax(a_) != ARCHIVE_OK ||
            la_->archive_write_set_format_option(a_, "pax", "xattrheader", "SCHILY") !=
                ARCHIVE_OK) {
            fail_archive("could not start the archive");
            return;
        }
        if (!options.compression.empty()) {
            if (la_->archive_write_add_filter_by_name(a_, options.compression.c_str()) !=
                ARCHIVE_OK) {
                fail_archive("cannot compress with " + options.compression);
                return;
            }
            // Compressed, the last block is not padded out (as bsdtar does):
            // a decompressor would take the padding for trailing garbage.
            la_->archive_write_set_bytes_in_last_block(a_, 1);
        }
        if (la_->archive_write_open(a_, this, nullptr, &TarConverter::put, nullptr) != ARCHIVE_OK)
            fail_archive("could not start the archive");
    }

    ~TarConverter() override {
        const Utf8Locale locale;
        if (entry_ != nullptr) la_->archive_entry_free(entry_);
        // Abandoned before finish(): nothing more reaches the sink.
        if (a_ != nullptr) {
            abandoned_ = true;
            la_->archive_write_free(a_);
        }
    }

    bool begin_entry(const EntryInfo& entry, std::span<const std::uint8_t> eas) override {
        if (!open_entry(entry)) return false;
        const Utf8Locale locale;
        const convert::EntryPlan p = names_.plan(entry);
        skipping_ = p.skip || (!p.plain && !locale.active());
        if (skipping_) {
            note("left out: " + (p.skip ? p.why : "no UTF-8 locale (C.UTF-8) to name it in"));
            return true;
        }

        entry_ = la_->archive_entry_new();
        if (entry_ == nullptr) return fail("tar: out of memory");
        std::string name = p.utf8_name;
        if (!p.utf8_valid) {
            bool changed;
            name = convert::valid_utf8(name, changed);
            note("the name is not valid UTF-8 in this code page: its stray bytes became U+FFFD");
        }
        la_->archive_entry_update_pathname_utf8(entry_, name.c_str());
        la_->archive_entry_set_filetype(entry_, p.directory ? AE_IFDIR : AE_IFREG);
        // What unpacking leaves: the read-only bit takes the write permissions
        // off a file; a directory gets no attribute word.
        const bool read_only = !p.directory && (entry.meta.fattr & 0x01) != 0;
        la_->archive_entry_set_perm(entry_, p.directory ? 0755 : read_only ? 0444 : 0644);
        la_->archive_entry_set_size(entry_, static_cast<la_int64_t>(size_));
        const auto when =
            local_moment(stamp_fields(entry.meta.fdate_word(), entry.meta.ftime_word()));
        if (!when && !p.directory)
            note("last-write stamp names no real moment; the time of the conversion is used");
        la_->archive_entry_set_mtime(entry_,
                                     when ? *when : static_cast<std::time_t>(fallback_time_), 0);

        const convert::XattrPlan x = convert::plan_xattrs(eas, p.directory, entry.meta.fattr);
        for (const std::string& text : x.notes) note(text);
        for (const auto& [name, value] : x.attrs)
            la_->archive_entry_xattr_add_entry(entry_, name.c_str(), value.data(), value.size());

        const int r = la_->archive_write_header(a_, entry_);
        la_->archive_entry_free(entry_);
        entry_ = nullptr;
        if (r < ARCHIVE_WARN) return fail_archive("could not write the header of " + p.name);
        return true;
    }

    bool finish() override {
        if (!may_finish()) return false;
        const Utf8Locale locale;
        const int r = la_->archive_write_close(a_);
        la_->archive_write_free(a_);
        a_ = nullptr;
        if (r != ARCHIVE_OK) return fail("tar: could not close the archive: " + closing_error());
        return true;
    }

  private:
    static la_ssize_t put(struct archive* a, void* self_, const void* buf, size_t size) {
        auto* self = static_cast<TarConverter*>(self_);
        if (self->abandoned_) return -1;
        if (!self->sink_({static_cast<const std::uint8_t*>(buf), size}, self->sink_error_)) {
            if (!self->sink_error_.is_set())
                self->sink_error_ = refusal(EIO, "the output refused the bytes");
            self->la_->archive_set_error(a, EIO, "%s", self->sink_error_.reason.c_str());
            return -1;
        }
        return static_cast<la_ssize_t>(size);
    }

    bool put_data(std::span<const std::uint8_t> piece) override {
        const Utf8Locale locale;
        while (!piece.empty()) {
            const la_ssize_t r = la_->archive_write_data(a_, piece.data(), piece.size());
            if (r < 0) return fail_archive("could not write file data");
            // libarchive takes all it is given for a regular file of the
            // size its header says, which write() keeps to.
            if (r == 0) return fail("tar: libarchive took no file data");
            piece = piece.subspan(static_cast<std::size_t>(r));
        }
        return true;
    }

    bool close_entry() override {
        const Utf8Locale locale;
        if (la_->archive_write_finish_entry(a_) < ARCHIVE_WARN)
            return fail_archive("could not finish an entry");
        return true;
    }

    std::string closing_error() const {
        return sink_error_.is_set() ? sink_error_.reason : "libarchive failed";
    }
    bool fail_archive(const std::string& what) {
        if (sink_error_.is_set()) return fail("tar: " + sink_error_.reason);
        const char* text = a_ != nullptr ? la_->archive_error_string(a_) : nullptr;
        return fail("tar: " + what + (text != nullptr ? std::string(": ") + text : ""));
    }

    ByteSink sink_;
    convert::NamePlanner names_;
    std::int64_t fallback_time_;
    const convert::ArchiveCalls* la_ = nullptr;
    struct archive* a_ = nullptr;
    struct archive_entry* entry_ = nullptr;
    Error sink_error_;
    bool abandoned_ = false;
};

}  // namespace

std::unique_ptr<Converter> make_tar_converter(ByteSink sink, ConvertOptions options) {
    return std::make_unique<TarConverter>(std::move(sink), std::move(options));
}

}  // namespace cv
