// The program's formatted print: every diagnostic handed to it stays unseen.
//
// Code in namespace cv that calls printf unqualified reaches this function,
// not the C library's (which the compiler may also rewrite into puts).  Lines
// meant for the user go through puts or plotnott instead.
#pragma once

namespace cv {

int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace cv
