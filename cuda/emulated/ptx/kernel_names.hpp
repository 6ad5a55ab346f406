// The mangled name of a kernel from its host function's address: the host
// stub nvcc writes carries the kernel's own mangled name, so it is found in
// the symbol table of the object that holds the address.
#pragma once

#include <string>

namespace norvel::emu::ptx {

// Empty when the address is in no object with a symbol table entry for it.
std::string kernel_name(const void* host_function);
// A kernel template of internal linkage carries an "L" before its name on
// the host side only (_ZN...2nsL6gemm_gI... for the entry _ZN...2ns6gemm_gI...):
// the name without such markers.
std::string without_internal_linkage(std::string name);

}  // namespace norvel::emu::ptx
