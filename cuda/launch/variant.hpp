// Per-variant naming. The unit norvel_kernel.cu is compiled once per GPU
// variant with NORVEL_VARIANT_SUFFIX set (_sm89, _sm120a, _h100tma,
// _fallback): every kernel and export carries the suffix, and every internal
// function lives in the variant's own namespace so the four copies can share
// one library.
#pragma once

#ifndef NORVEL_VARIANT_SUFFIX
#error "NORVEL_VARIANT_SUFFIX must name the variant being compiled"
#endif

#define NORVEL_CAT_(a, b) a##b
#define NORVEL_CAT(a, b) NORVEL_CAT_(a, b)
#define NORVEL_VARIANT(name) NORVEL_CAT(name, NORVEL_VARIANT_SUFFIX)
#define NORVEL_VARIANT_NS NORVEL_CAT(variant, NORVEL_VARIANT_SUFFIX)
#define NORVEL_STR_(a) #a
#define NORVEL_STR(a) NORVEL_STR_(a)
// The name of the variant's code images on the emulated device.
#define NORVEL_VARIANT_IMAGES NORVEL_STR(NORVEL_VARIANT_SUFFIX)
