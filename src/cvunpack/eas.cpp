// EAs, last-write stamps and attribute words, applied once an entry has been
// made.  An entry that could not be made gets none of them: whatever else
// stands at its path is left alone.
#include <cstring>
#include <string>

#include "cv/fea2list.h"
#include "cvunpack/cvunpack.h"

namespace cv {

namespace {

// Sets the EAs in `eas` one call at a time until every one is attached or has
// been reported; a failure tied to one EA skips only that EA.
// sound_block is the whole block, of block_size bytes, when all of it is
// sound; nullptr otherwise.
void attach_eas(const char* path, const char* shown, const Fea2Parse& eas,
                const std::uint8_t* sound_block, std::size_t block_size) {
    std::size_t from = 0;
    while (from < eas.eas.size()) {
        // The block as it came when all of it is sound, else a list rebuilt
        // from what is left, which holds exactly those EAs.
        std::vector<std::uint8_t> rebuilt;
        const std::uint8_t* list = sound_block;
        std::size_t list_size = block_size;
        if (from > 0 || list == nullptr) {
            std::vector<Fea2Item> items;
            for (std::size_t i = from; i < eas.eas.size(); i++) {
                const Fea2View& ea = eas.eas[i];
                items.push_back({.flags = ea.flags,
                                 .name = std::string(ea.name),
                                 .value = {ea.value.begin(), ea.value.end()}});
            }
            rebuilt = build_fea2list(items);
            list = rebuilt.data();
            list_size = rebuilt.size();
        }
        EAOP2 op{.fpGEA2List = nullptr,
                 .fpFEA2List = reinterpret_cast<FEA2LIST*>(const_cast<std::uint8_t*>(list)),
                 .oError = 0};
        if (DosSetPathInfo(path, FIL_QUERYEASIZE, &op, sizeof op, 0) == NO_ERROR) return;
        // Which EA of the list passed failed: its entry offset.
        const Fea2Parse passed = parse_fea2list(list, list_size);
        std::size_t failed = eas.eas.size();
        for (std::size_t i = 0; i < passed.eas.size(); i++)
            if (op.oError != 0 && passed.eas[i].offset == op.oError) failed = from + i;
        if (failed == eas.eas.size()) {
            complain("%s: EAs not set: %s", shown, os2_last_reason());
            return;
        }
        const std::string name(eas.eas[failed].name);
        complain("%s: EA %s not kept: %s", shown, name.c_str(), os2_last_reason());
        from = failed + 1;
    }
}

}  // namespace

int SetEAs(const char* path, std::uint8_t* eablock) {
    static char msg[] = "Unpacking EAs\n";
    plotnott(msg);
    if (entry_failed) return 0;

    // The service gets the path less one trailing '/'; the caller's stays.
    char target[FNAME_SIZE];
    std::snprintf(target, sizeof target, "%s", path);
    const std::size_t n = std::strlen(target);
    if (n > 0 && target[n - 1] == '/') target[n - 1] = '\0';

    // The block comes from the packed file: it is read no further than the
    // feasize bytes that were actually read, whatever its own length says.
    const std::int32_t feasize = parse_header(packhdr).feasize;
    const std::size_t size = feasize > 0 ? static_cast<std::size_t>(feasize) : 0;
    const Fea2Parse eas = parse_fea2list(eablock, size);
    if (!eas.sound())
        complain("%s: EA block damaged (%s); set only what precedes the damage (%zu EA%s)", path,
                 eas.fault.c_str(), eas.eas.size(), eas.eas.size() == 1 ? "" : "s");
    attach_eas(target, path, eas, eas.sound() ? eablock : nullptr, size);
    return 0;
}

int updlocdate(const char* path) {
    if (entry_failed) return 0;
    const PackHeader h = parse_header(packhdr);
    const std::int16_t date[3] = {h.fyear, h.fmonth, h.fday};
    const std::int16_t time[3] = {h.fhour, h.fminute, h.ftwosec};
    const ULONG attr = h.fattr;

    FILESTATUS3 fs{};
    if (DosQueryPathInfo(path, FIL_STANDARD, &fs, sizeof fs) != NO_ERROR) {
        // Nothing to date: the file the entry made is not there to be read.
        complain("%s: date and attributes not set: %s", path, os2_last_reason());
        return 0;
    }
    cvtcmpdate(&fs, date, time);
    fs.attrFile = attr;
    const APIRET rc = DosSetPathInfo(path, FIL_STANDARD, &fs, sizeof fs, 0);
    if (rc == ERROR_INVALID_PARAMETER)
        warn("%s: %s; it keeps the time it was written", path, os2_last_reason());
    else if (rc != NO_ERROR)
        complain("%s: date and attributes not fully set: %s", path, os2_last_reason());
    return 0;
}

int cvtcmpdate(FILESTATUS3* fs, const std::int16_t* date, const std::int16_t* time) {
    // Each value keeps the low bits its field holds, as a bit-field
    // assignment of the two's-complement value does.
    fs->fdateLastWrite.year = static_cast<USHORT>(date[0]) & 0x7F;
    fs->fdateLastWrite.month = static_cast<USHORT>(date[1]) & 0x0F;
    fs->fdateLastWrite.day = static_cast<USHORT>(date[2]) & 0x1F;
    fs->ftimeLastWrite.hours = static_cast<USHORT>(time[0]) & 0x1F;
    fs->ftimeLastWrite.minutes = static_cast<USHORT>(time[1]) & 0x3F;
    fs->ftimeLastWrite.twosecs = static_cast<USHORT>(time[2]) & 0x1F;
    return 0;
}

}  // namespace cv
