// A PTX module as nvcc writes it, parsed for the emulated device: its kernel
// entries with their parameters, register declarations and instructions.
// Scoped blocks (inline assembly) keep their own registers and labels; every
// name is resolved here, so the executor indexes registers and branch targets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::emu::ptx {

struct Param {
  std::string name;
  uint32_t size = 0, align = 0, offset = 0;  // offset in the packed parameter buffer
};

struct Variable {
  std::string name;
  uint32_t bytes = 0, align = 1;
  bool dynamic = false;  // `.extern .shared ... name[]`: the launch's dynamic shared memory
};

struct Register {
  std::string name;  // unique within the entry: a scoped name carries its scope
  uint32_t bits = 0; // 1 for .pred
};

struct Instruction {
  int line = 0;            // in the module's text
  std::string guard;       // "", "%p1" or "!%p1" (resolved register names)
  std::string op;          // "add.s32", "mma.sync.aligned...", ...
  std::vector<std::string> operands;  // registers resolved to their unique names
  int target = -1;         // for a branch: the index of the labelled instruction
};

struct Entry {
  std::string name;
  std::vector<Param> params;
  std::vector<Register> registers;
  std::vector<Variable> shared;  // the entry's own static shared arrays
  std::vector<Instruction> code;
};

struct Module {
  std::string target;  // .target, e.g. "sm_89"
  std::vector<Entry> entries;
  std::vector<Variable> shared;  // module-level shared arrays, dynamic ones included
  const Entry* find(std::string_view name) const;
};

// The module, or none with error set to a message naming the line.
std::optional<Module> parse(std::string_view text, std::string* error);

}  // namespace norvel::emu::ptx
