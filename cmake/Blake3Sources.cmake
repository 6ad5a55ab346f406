# Builds the official BLAKE3 C implementation (Debian ships its sources in
# librust-blake3-dev) as the static library blake3_c, with the x86-64 SIMD
# assembly and the library's run-time dispatch.
file(GLOB _blake3_dirs /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET _blake3_dirs 0 BLAKE3_C_DIR)
if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
message(STATUS "BLAKE3 C sources: ${BLAKE3_C_DIR}")

add_library(blake3_c STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
# The internal header (blake3_impl.h) declares the compression function and
# the many-input hashing that the Merkle tree uses directly.
target_include_directories(blake3_c SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(blake3_c PROPERTIES C_STANDARD 99)
