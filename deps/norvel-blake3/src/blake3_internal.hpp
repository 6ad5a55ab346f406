// The BLAKE3 library's internal header (compression function, many-input
// hashing), made includable from C++.
#pragma once

// Included first so that the C block below does not wrap their C++ parts.
#include <immintrin.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
#include <blake3_impl.h>
}
