// What the shared library libcvpack exports.  It is built with hidden
// visibility, so only what the public headers mark CV_API is reachable from
// another program: every class and every function they declare that is not
// inline.  Inline functions and constants are compiled into the caller.
// Everything under src/ (the engine, the chunk decoder and its callbacks, the
// disk layer's insides) stays unmarked and so out of the library's symbol
// table, free to change without breaking a program built against it.
//
// CV_LOCAL is for the one private thing an exported class cannot avoid: the
// definition (in src/) of the state its pointer hides, which would otherwise
// take the class's visibility.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define CV_API __attribute__((visibility("default")))
#define CV_LOCAL __attribute__((visibility("hidden")))
#else
#define CV_API
#define CV_LOCAL
#endif
