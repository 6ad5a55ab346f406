#include "emulated/ptx/state.hpp"

#include <algorithm>
#include <cstdio>
#include <new>

namespace norvel::emu::ptx {
namespace {

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

const char* access_name(Access a) { return a == Access::read ? "read" : a == Access::write ? "write" : "atomic"; }

}  // namespace

bool MemoryMap::contains(uint64_t address, uint64_t bytes) const {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), std::pair{address, ~uint64_t{0}});
  if (it == ranges.begin()) return false;
  --it;
  return address >= it->first && address + bytes <= it->second && address + bytes >= address;
}

void Counters::add(const Counters& o) {
  for (size_t i = 0; i < warp_instructions.size(); ++i) warp_instructions[i] += o.warp_instructions[i];
  thread_instructions += o.thread_instructions;
  tensor_macs += o.tensor_macs;
  shared_requests += o.shared_requests, shared_wavefronts += o.shared_wavefronts;
  global_requests += o.global_requests, global_sectors += o.global_sectors;
  shared_ideal += o.shared_ideal, global_ideal += o.global_ideal;
  if (per_instruction.size() < o.per_instruction.size()) per_instruction.resize(o.per_instruction.size());
  for (size_t i = 0; i < o.per_instruction.size(); ++i) {
    per_instruction[i].requests += o.per_instruction[i].requests;
    per_instruction[i].units += o.per_instruction[i].units;
    per_instruction[i].ideal += o.per_instruction[i].ideal;
  }
}

uint64_t Warp::read(const Operand& o, int lane) const {
  switch (o.kind) {
    case Kind::reg: return reg(o.reg)[lane];
    case Kind::imm: return uint64_t(o.imm);
    case Kind::special: {
      const Launch& l = *block->launch;
      const uint32_t t = thread(lane), bx = l.block.x, by = l.block.y;
      switch (o.special) {
        case Special::tid_x: return t % bx;
        case Special::tid_y: return t / bx % by;
        case Special::tid_z: return t / (bx * by);
        case Special::ntid_x: return l.block.x;
        case Special::ntid_y: return l.block.y;
        case Special::ntid_z: return l.block.z;
        case Special::ctaid_x: return block->ctaid.x;
        case Special::ctaid_y: return block->ctaid.y;
        case Special::ctaid_z: return block->ctaid.z;
        case Special::nctaid_x: return l.grid.x;
        case Special::nctaid_y: return l.grid.y;
        case Special::nctaid_z: return l.grid.z;
        case Special::laneid: return uint64_t(lane);
        case Special::warpid: return index;
        case Special::nwarpid: return block->warps.size();
        case Special::dynamic_smem_size: return l.dynamic_shared;
        case Special::total_smem_size: return block->shared.size();
      }
      return 0;
    }
    default: return 0;
  }
}

void Warp::read(const Operand& o, Lanes& out) const {
  if (o.kind == Kind::reg) {
    const uint64_t* r = reg(o.reg);
    std::copy(r, r + kWarpSize, out.begin());
  } else if (o.kind == Kind::imm) {
    out.fill(uint64_t(o.imm));
  } else {
    for (int l = 0; l < kWarpSize; ++l) out[l] = read(o, l);
  }
}

void Warp::write(const Operand& o, const Lanes& v, uint32_t lanes) {
  if (o.kind != Kind::reg) return;  // "_" and the like discard the result
  uint64_t* r = reg(o.reg);
  block->regfile.written(o.reg);
  const unsigned bits = block->program->reg_bits[o.reg];
  if (lanes == 0xFFFFFFFFu) {
    for (int l = 0; l < kWarpSize; ++l) r[l] = mask_bits(v[l], bits);
    return;
  }
  for (uint32_t m = lanes; m != 0; m &= m - 1) {
    const int l = __builtin_ctz(m);
    r[l] = mask_bits(v[l], bits);
  }
}

void Warp::write_reg(int r, int lane, uint64_t v) {
  if (r < 0) return;
  block->regfile.written(r);
  reg(r)[lane] = mask_bits(v, block->program->reg_bits[r]);
}

void Warp::fail(const Instr& in, int lane, const std::string& what) {
  Block& b = *block;
  if (b.failed()) return;
  const Launch& l = *b.launch;
  const uint32_t t = thread(lane);
  const uint32_t tx = t % l.block.x, ty = t / l.block.x % l.block.y, tz = t / (l.block.x * l.block.y);
  b.error = "kernel " + l.kernel + ": PTX line " + std::to_string(in.line) + ": thread (" + std::to_string(tx) +
            "," + std::to_string(ty) + "," + std::to_string(tz) + ") of block (" + std::to_string(b.ctaid.x) + "," +
            std::to_string(b.ctaid.y) + "," + std::to_string(b.ctaid.z) + "): " + what;
}

uint64_t* RegisterFile::reset(size_t count, uint32_t warps) {
  // The written registers are cleared in the layout they were written in.
  for (const int r : written_) {
    for (uint32_t w = 0; w < warps_; ++w) {
      uint64_t* lanes = values_.get() + (size_t(w) * count_ + size_t(r)) * kWarpSize;
      std::fill(lanes, lanes + kWarpSize, 0);
    }
    dirty_[size_t(r)] = 0;
  }
  written_.clear();
  count_ = count;
  warps_ = warps;
  const size_t need = count * warps * kWarpSize;
  if (need > capacity_) {
    // All zero now, so nothing needs copying.
    capacity_ = 0;
    values_.reset(static_cast<uint64_t*>(std::calloc(need, sizeof(uint64_t))));
    if (!values_) throw std::bad_alloc();
    capacity_ = need;
  }
  if (dirty_.size() < count) dirty_.resize(count, 0);
  return values_.get();
}

uint8_t* Block::shared_at(Warp& w, const Instr& in, int lane, uint64_t address, uint32_t bytes, Access kind,
                          uint32_t since) {
  if (address + bytes > shared.size() || address + bytes < address) {
    w.fail(in, lane, "shared " + std::string(access_name(kind)) + " of " + std::to_string(bytes) + " bytes at " +
                         hex(address) + " outside the block's " + std::to_string(shared.size()) + " bytes");
    return nullptr;
  }
  if (Race race; races->access(uint32_t(address), bytes, w.thread(lane), in.line, kind, since, &race)) {
    const uint32_t bx = launch->block.x;
    const uint32_t other = race.other_thread;
    w.fail(in, lane, "shared-memory race at " + hex(race.address) + ": " + access_name(kind) + " here, " +
                         access_name(race.other) + " by thread (" + std::to_string(other % bx) + "," +
                         std::to_string(other / bx % launch->block.y) + "," +
                         std::to_string(other / (bx * launch->block.y)) + ") at PTX line " +
                         std::to_string(race.other_line) + " with no barrier between");
    return nullptr;
  }
  return shared.data() + address;
}

uint8_t* Block::global_at(Warp& w, const Instr& in, int lane, uint64_t address, uint32_t bytes) {
  if (!launch->memory.contains(address, bytes)) {
    w.fail(in, lane, "global access of " + std::to_string(bytes) + " bytes at " + hex(address) +
                         " outside every allocation (illegal address)");
    return nullptr;
  }
  if (address % bytes != 0) {
    w.fail(in, lane, "misaligned global access of " + std::to_string(bytes) + " bytes at " + hex(address));
    return nullptr;
  }
  return reinterpret_cast<uint8_t*>(address);
}

void Block::count_shared(const Instr& in, const Lanes& addresses, uint32_t lanes, uint32_t bytes) {
  // A request is served 128 bytes at a time: lanes are taken in phases of
  // 128 / bytes; in each, a bank serving several distinct words costs one
  // wavefront per word.
  const uint32_t per_phase = bytes >= 16 ? 8 : bytes == 8 ? 16 : 32;
  uint64_t wavefronts = 0, ideal = 0;
  for (uint32_t first = 0; first < uint32_t(kWarpSize); first += per_phase) {
    std::array<uint32_t, kWarpSize * 4> words;
    size_t n = 0;
    for (uint32_t l = first; l < first + per_phase; ++l) {
      if (!(lanes >> l & 1)) continue;
      for (uint32_t b = 0; b < std::max<uint32_t>(bytes, 4) && n < words.size(); b += 4) {
        words[n++] = uint32_t(addresses[l] + b) / 4;
      }
    }
    if (n == 0) continue;
    ++ideal;
    std::sort(words.begin(), words.begin() + n);
    n = size_t(std::unique(words.begin(), words.begin() + n) - words.begin());
    std::array<uint32_t, 32> per_bank{};
    uint32_t worst = 0;
    for (size_t i = 0; i < n; ++i) worst = std::max(worst, ++per_bank[words[i] % 32]);
    wavefronts += worst;
  }
  ++counters->shared_requests;
  counters->shared_wavefronts += wavefronts;
  counters->shared_ideal += ideal;
  if (!counters->per_instruction.empty()) {
    Counters::Requests& r = counters->per_instruction[in.source];
    ++r.requests, r.units += wavefronts, r.ideal += ideal;
  }
}

void Block::count_global(const Instr& in, const Lanes& addresses, uint32_t lanes, uint32_t bytes) {
  std::array<uint64_t, kWarpSize * 4> sectors{};
  std::array<std::pair<uint64_t, uint64_t>, kWarpSize> spans{};
  size_t n = 0, m = 0;
  for (uint32_t bits = lanes; bits != 0; bits &= bits - 1) {
    const int l = __builtin_ctz(bits);
    spans[m++] = {addresses[l], addresses[l] + bytes};
    for (uint64_t s = addresses[l] / 32; s <= (addresses[l] + bytes - 1) / 32; ++s) {
      if (n < sectors.size()) sectors[n++] = s;
    }
  }
  std::sort(sectors.begin(), sectors.begin() + n);
  const uint64_t distinct = uint64_t(std::unique(sectors.begin(), sectors.begin() + n) - sectors.begin());
  // The distinct bytes, from the lanes' spans merged.
  std::sort(spans.begin(), spans.begin() + m);
  uint64_t unique_bytes = 0, end = 0;
  for (size_t i = 0; i < m; ++i) {
    const uint64_t from = std::max(spans[i].first, end);
    if (spans[i].second > from) unique_bytes += spans[i].second - from;
    end = std::max(end, spans[i].second);
  }
  const uint64_t ideal = (unique_bytes + 31) / 32;
  ++counters->global_requests;
  counters->global_sectors += distinct;
  counters->global_ideal += ideal;
  if (!counters->per_instruction.empty()) {
    Counters::Requests& r = counters->per_instruction[in.source];
    ++r.requests, r.units += distinct, r.ideal += ideal;
  }
}

}  // namespace norvel::emu::ptx
