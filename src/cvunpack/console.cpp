#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cv/names.h"
#include "cvunpack/cvunpack.h"

namespace cv {

namespace {
int status_so_far = STATUS_OK;
thread_local HeldLines* held = nullptr;

// Names in the line come from the packed file: the whole line is shown with
// its control bytes written out, so a name cannot rewrite the terminal.
void vreport(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    std::string text = "cvunpack: " + escape_for_display(line) + "\n";
    if (held != nullptr) {
        held->lines.push_back({true, std::move(text)});
        return;
    }
    // What standard output holds goes out first: it happened first.
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
}
}  // namespace

int stripcr(char* text) {
    const std::size_t n = std::strlen(text);
    if (n == 0) return 0;
    if (text[n - 1] == '\n') text[n - 1] = '\0';
    if (text[n - 1] == '\r') text[n - 1] = '\0';
    if (n == 1) return 0;
    if (text[n - 2] == '\n') text[n - 2] = '\0';
    if (text[n - 2] == '\r') text[n - 2] = '\0';
    return 0;
}

int plotnott(char* text) {
    stripcr(text);
    if (held != nullptr)
        held->lines.push_back({false, std::string(text) + "\n"});
    else
        std::puts(text);
    return 0;
}

void dotitle() {
    static char title[] = "Corvane Unpacker Version 1.1F \n";
    static char notice[] = "Copyright (c) Corvane; this edition unpacks on Linux \n";
    plotnott(title);
    plotnott(notice);
}

void dousage() {
    static char line1[] = "To use Corvane Unpacker:\n";
    static char line2[] = "cvunpack <filename>\n\n";
    static char line3[] = "where <filename> is the packed file to unpack\n";
    plotnott(line1);
    plotnott(line2);
    plotnott(line3);
}

void complain(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
    if (held != nullptr)
        held->failed = true;
    else
        status_so_far = STATUS_ENTRY_FAILED;
}

void warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
}

int runstatus() {
    return status_so_far;
}

void endrun(int status) {
    throw RunEnded{status};
}

void reset_runstatus() {
    status_so_far = STATUS_OK;
}

void hold_lines(HeldLines* into) {
    held = into;
}

void say_lines(const HeldLines& lines) {
    for (const HeldLines::Line& l : lines.lines) {
        if (l.to_stderr) std::fflush(stdout);
        std::fputs(l.text.c_str(), l.to_stderr ? stderr : stdout);
    }
    if (lines.failed) status_so_far = STATUS_ENTRY_FAILED;
}

}  // namespace cv
