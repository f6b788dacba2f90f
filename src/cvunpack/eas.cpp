// EAs, last-write stamps and attribute words, applied once an entry has been
// made.  An entry that could not be made gets none of them: whatever else
// stands at its path is left alone.
#include <cstring>
#include <string>
#include <vector>

#include "cv/fea2list.h"
#include "cvunpack/cvunpack.h"

namespace cv {

namespace {

// Sets the sound EAs in `eas` with one call and reports each one the file
// system refused; the others are kept.  sound_block is the whole block when
// all of it is sound; nullptr otherwise, and the call then gets a list
// rebuilt from the EAs ahead of the damage.
void attach_eas(const char* path, const char* shown, const Fea2Parse& eas,
                const std::uint8_t* sound_block) {
    if (eas.eas.empty()) return;
    std::vector<std::uint8_t> rebuilt;
    const std::uint8_t* list = sound_block;
    if (list == nullptr) {
        std::vector<Fea2Item> items;
        for (const Fea2View& ea : eas.eas)
            items.push_back({.flags = ea.flags,
                             .name = std::string(ea.name),
                             .value = {ea.value.begin(), ea.value.end()}});
        rebuilt = build_fea2list(items);
        list = rebuilt.data();
    }
    EAOP2 op{.fpGEA2List = nullptr,
             .fpFEA2List = reinterpret_cast<FEA2LIST*>(const_cast<std::uint8_t*>(list)),
             .oError = 0};
    if (DosSetPathInfo(path, FIL_QUERYEASIZE, &op, sizeof op, 0) == NO_ERROR) return;
    const EaOutcome& outcome = os2_ea_outcome();
    for (const EaRefusal& refused : outcome.refused)
        complain("%s: EA %s not kept: %s", shown, refused.name.c_str(), refused.why.reason.c_str());
    if (!outcome.whole.reason.empty())
        complain("%s: EAs not set: %s", shown, outcome.whole.reason.c_str());
    else if (outcome.refused.empty())
        complain("%s: EAs not set: %s", shown, os2_last_reason());
}

}  // namespace

int SetEAs(const char* path, const std::uint8_t* eablock) {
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
    const std::int32_t feasize = decode_header(packhdr).feasize;
    const std::size_t size = feasize > 0 ? static_cast<std::size_t>(feasize) : 0;
    const Fea2Parse eas = parse_fea2list(eablock, size);
    if (!eas.sound())
        complain("%s: EA block damaged (%s); set only what precedes the damage (%zu EA%s)", path,
                 eas.fault.c_str(), eas.eas.size(), eas.eas.size() == 1 ? "" : "s");
    attach_eas(target, path, eas, eas.sound() ? eablock : nullptr);
    return 0;
}

int updlocdate(const char* path) {
    if (entry_failed) return 0;
    const EntryMeta h = decode_header(packhdr);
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
