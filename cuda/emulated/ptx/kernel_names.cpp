#include "emulated/ptx/kernel_names.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

namespace norvel::emu::ptx {
namespace {

// Function symbols of one ELF file: offset from its load base -> name.
std::unordered_map<uint64_t, std::string> function_symbols(const char* path, bool* position_independent) {
  std::unordered_map<uint64_t, std::string> out;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (fstat(fd, &st) != 0 || size_t(st.st_size) < sizeof(Elf64_Ehdr)) {
    close(fd);
    return out;
  }
  const size_t size = size_t(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return out;
  const auto* base = static_cast<const uint8_t*>(map);
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  *position_independent = eh->e_type == ET_DYN;
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
      eh->e_shoff + uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr) <= size) {
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB && sh[i].sh_type != SHT_DYNSYM) continue;
      if (sh[i].sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strtab = sh[sh[i].sh_link];
      if (sh[i].sh_offset + sh[i].sh_size > size || strtab.sh_offset + strtab.sh_size > size) continue;
      const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
      const size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
      const char* names = reinterpret_cast<const char*>(base + strtab.sh_offset);
      for (size_t k = 0; k < count; ++k) {
        if (ELF64_ST_TYPE(syms[k].st_info) != STT_FUNC || syms[k].st_value == 0) continue;
        if (syms[k].st_name >= strtab.sh_size) continue;
        const char* name = names + syms[k].st_name;
        if (std::strncmp(name, "_Z", 2) == 0) out.emplace(syms[k].st_value, name);
      }
    }
  }
  munmap(map, size);
  return out;
}

struct Object {
  bool position_independent = true;
  std::unordered_map<uint64_t, std::string> symbols;
};

}  // namespace

std::string kernel_name(const void* host_function) {
  static std::mutex mu;
  static auto* objects = new std::map<std::string, Object>;
  Dl_info info{};
  if (dladdr(host_function, &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  // The main program is named as it was started; its own file is certain.
  if (path.empty() || path.find('/') == std::string::npos) path = "/proc/self/exe";
  std::lock_guard lock(mu);
  auto it = objects->find(path);
  if (it == objects->end()) {
    Object o;
    o.symbols = function_symbols(path.c_str(), &o.position_independent);
    it = objects->emplace(path, std::move(o)).first;
  }
  const auto address = reinterpret_cast<uint64_t>(host_function);
  const uint64_t key = it->second.position_independent ? address - reinterpret_cast<uint64_t>(info.dli_fbase) : address;
  auto s = it->second.symbols.find(key);
  if (s == it->second.symbols.end()) return {};
  return s->second;
}

std::string without_internal_linkage(std::string name) {
  for (size_t i = 1; i + 1 < name.size(); ++i) {
    if (name[i] == 'L' && std::isdigit(static_cast<unsigned char>(name[i + 1]))) name.erase(i, 1);
  }
  return name;
}

}  // namespace norvel::emu::ptx
