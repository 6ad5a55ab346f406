// The Hopper families: wgmma (fence, mma_async, commit_group, wait_group),
// tensor-map copies completing through an mbarrier's transaction count,
// mbarrier init / arrive / expect_tx / try_wait.parity, their fences,
// elect.sync, setmaxnreg, griddepcontrol and the generic addresses of the
// parameter and shared spaces.
//
// Asynchrony, so that missing synchronisation shows:
// - a wgmma reads its shared operands and writes its accumulators when its
//   group is waited for; the reads are checked for races from its issue on;
// - a tensor copy lands later, one at a time: at random points of the
//   block's Hopper instructions, or when a warp waits on its mbarrier (just
//   enough copies to complete the phase). Its writes are checked for races
//   from its issue on;
// - an mbarrier phase completion orders what came before it (a new epoch of
//   the race detector); a wait on a phase that never completes stalls the
//   warp, so a block that cannot go on is a deadlock naming the barrier.
#include <cstdio>
#include <cstring>
#include <memory>

#include "emulated/ptx/mbarrier.hpp"
#include "emulated/ptx/op_families.hpp"
#include "emulated/ptx/splitmix.hpp"
#include "emulated/ptx/state.hpp"
#include "emulated/ptx/tensor_map.hpp"
#include "emulated/ptx/wgmma.hpp"

namespace norvel::emu::ptx {
namespace {

// Generic addresses of the parameter and shared spaces: windows above every
// host address.
constexpr uint64_t kParamWindow = 0xC000000000000000ull;
constexpr uint64_t kSharedWindow = 0xD000000000000000ull;
constexpr uint64_t kWindowBytes = uint64_t(1) << 32;

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

struct TensorCopy {
  TensorMap map;
  int32_t coords[kTensorMapMaxRank] = {};
  uint32_t dst = 0, mbarrier = 0;
  uint32_t warp = 0, issue_epoch = 0;
  int lane = 0;
  const Instr* in = nullptr;
};

struct PendingMma {
  uint64_t desc_a = 0, desc_b = 0;
  bool scale_d = true;
  uint32_t issue_epoch = 0;
  const Instr* in = nullptr;
};

struct HopperWarp : Extension {
  std::vector<PendingMma> uncommitted;
  std::vector<std::vector<PendingMma>> groups;  // committed, oldest first
};

struct HopperBlock : Extension {
  SplitMix64 rng{0};  // seeded per block
  std::vector<TensorCopy> copies;  // issued, not landed, oldest first

  // A block that ends with copies in flight or wgmma results never waited
  // for has lost them.
  std::string finish(Block& b) override {
    const std::string block = "kernel " + b.launch->kernel + ": block (" + std::to_string(b.ctaid.x) + "," +
                              std::to_string(b.ctaid.y) + "," + std::to_string(b.ctaid.z) + ") ended with ";
    if (!copies.empty())
      return block + std::to_string(copies.size()) + " tensor copies in flight (PTX line " +
             std::to_string(copies.front().in->line) + ")";
    for (const Warp& w : b.warps) {
      const auto* hw = static_cast<const HopperWarp*>(w.ext.get());
      if (hw == nullptr || (hw->groups.empty() && hw->uncommitted.empty())) continue;
      const PendingMma& m = hw->groups.empty() ? hw->uncommitted.front() : hw->groups.front().front();
      return block + "a wgmma of warp " + std::to_string(w.index) + " never waited for (PTX line " +
             std::to_string(m.in->line) + ")";
    }
    return {};
  }
};

HopperBlock& hopper(Block& b) {
  if (!b.ext) {
    auto ext = std::make_unique<HopperBlock>();
    ext->rng.s = b.launch->seed ^ (uint64_t(b.ctaid.x) << 40 | uint64_t(b.ctaid.y) << 20 | b.ctaid.z) ^ 0x5eed;
    b.ext = std::move(ext);
  }
  return static_cast<HopperBlock&>(*b.ext);
}

HopperWarp& hopper(Warp& w) {
  if (!w.ext) w.ext = std::make_unique<HopperWarp>();
  return static_cast<HopperWarp&>(*w.ext);
}

uint64_t address_of(const Warp& w, const Operand& a, int lane) {
  return (a.reg >= 0 ? w.reg(a.reg)[lane] : 0) + uint64_t(a.imm);
}

// ---- mbarrier -----------------------------------------------------------------

// The barrier's word; its operations are atomic on it, so they do not race
// with each other.
uint8_t* mbarrier_word(Warp& w, const Instr& in, int lane, uint64_t address, Access kind) {
  if (address % 8 != 0) {
    w.fail(in, lane, "mbarrier at " + hex(address) + " not 8-byte aligned");
    return nullptr;
  }
  return w.block->shared_at(w, in, lane, address, 8, kind);
}

bool load_mbarrier(Warp& w, const Instr& in, int lane, uint8_t* at, Mbarrier* m) {
  uint64_t word = 0;
  std::memcpy(&word, at, 8);
  if (!Mbarrier::initialised(word)) {
    w.fail(in, lane, "mbarrier at " + hex(uint64_t(at - w.block->shared.data())) + " used before mbarrier.init");
    return false;
  }
  *m = Mbarrier::from_word(word);
  return true;
}

void store_mbarrier(Block& b, uint8_t* at, const Mbarrier& before, const Mbarrier& after) {
  const uint64_t word = after.word();
  std::memcpy(at, &word, 8);
  if (after.phase != before.phase) b.races->next_epoch();  // the phase orders what came before it
}

// Lands copy i: its box into shared memory, then its bytes on its mbarrier.
bool land(Block& b, size_t i) {
  HopperBlock& hb = hopper(b);
  const TensorCopy c = hb.copies[i];
  hb.copies.erase(hb.copies.begin() + std::ptrdiff_t(i));
  Warp& w = b.warps[c.warp];
  const GlobalRead read = [&](uint64_t address, void* out, size_t n) {
    if (!b.launch->memory.contains(address, n)) return false;
    std::memcpy(out, reinterpret_cast<const void*>(address), n);
    return true;
  };
  Lanes rows{};
  uint32_t row_lanes = 0;
  const SharedWrite write = [&](uint32_t address, const uint8_t* bytes, uint32_t n) {
    uint8_t* d = b.shared_at(w, *c.in, c.lane, address, n, Access::write, c.issue_epoch);
    if (d == nullptr) return false;
    std::memcpy(d, bytes, n);
    // Each 128-byte line is one request of eight 16-byte chunks.
    rows[__builtin_popcount(row_lanes)] = address;
    row_lanes = row_lanes << 1 | 1;
    if (row_lanes == 0xFF) {
      b.count_shared(*c.in, rows, row_lanes, 16);
      row_lanes = 0;
    }
    return true;
  };
  std::string error;
  const std::optional<uint32_t> bytes =
      copy_tile_to_shared(c.map, std::span(c.coords, c.map.rank), c.dst, read, write, &error);
  if (!bytes) {
    if (!b.failed()) w.fail(*c.in, c.lane, "cp.async.bulk.tensor: " + error);
    return false;
  }
  if (row_lanes != 0) b.count_shared(*c.in, rows, row_lanes, 16);
  uint8_t* at = mbarrier_word(w, *c.in, c.lane, c.mbarrier, Access::atomic);
  Mbarrier m;
  if (at == nullptr || !load_mbarrier(w, *c.in, c.lane, at, &m)) return false;
  const Mbarrier before = m;
  if (!m.complete_tx(*bytes, &error)) {
    w.fail(*c.in, c.lane, error);
    return false;
  }
  store_mbarrier(b, at, before, m);
  return true;
}

// Copies land at random points: the oldest pending one, one time in four.
void progress(Block& b) {
  HopperBlock& hb = hopper(b);
  if (!hb.copies.empty() && hb.rng.next() % 4 == 0) land(b, 0);
}

bool phase_complete(const Block& b, uint32_t address, uint32_t parity) {
  uint64_t word = 0;
  std::memcpy(&word, b.shared.data() + address, 8);
  return Mbarrier::from_word(word).phase_complete(parity);
}

// A warp waiting on a phase: the copies bound for that barrier land one by
// one until the phase completes.
bool mbarrier_ready(const Block& cb, const Warp&, const Wait& wait) {
  Block& b = const_cast<Block&>(cb);  // the scheduler's block is not const; landing writes it
  const uint32_t address = uint32_t(wait.a), parity = uint32_t(wait.b);
  HopperBlock& hb = hopper(b);
  for (size_t i = 0; !phase_complete(b, address, parity) && i < hb.copies.size();) {
    if (hb.copies[i].mbarrier != address) {
      ++i;
      continue;
    }
    if (!land(b, i)) return true;  // the failure ends the block
  }
  return b.failed() || phase_complete(b, address, parity);
}

std::string describe_mbarrier(const Wait& wait) {
  return "mbarrier at shared " + hex(wait.a) + " to complete its phase of parity " + std::to_string(wait.b);
}

enum class MbarOp : uint8_t { init, arrive, arrive_expect_tx, try_wait_parity };

void exec_mbarrier(Warp& w, const Instr& in, uint32_t lanes) {
  Block& b = *w.block;
  progress(b);
  const auto op = MbarOp(in.mod);
  const Operand& addr = in.ops[op == MbarOp::init ? 0 : 1];
  if (op == MbarOp::try_wait_parity) {
    // The warp goes on once every lane's phase has completed; until then it
    // is suspended (the ISA's time limit is taken as unbounded).
    Lanes done{};
    for (uint32_t m = lanes; m != 0; m &= m - 1) {
      const int l = __builtin_ctz(m);
      const uint64_t address = address_of(w, addr, l);
      uint8_t* at = mbarrier_word(w, in, l, address, Access::atomic);
      Mbarrier mb;
      if (at == nullptr || !load_mbarrier(w, in, l, at, &mb)) return;
      const uint32_t parity = uint32_t(w.read(in.ops[2], l) & 1);
      if (!mb.phase_complete(parity)) {
        w.stall(Wait{mbarrier_ready, describe_mbarrier, address, parity});
        return;
      }
      done[l] = 1;
    }
    w.write(in.ops[0], done, lanes);
    return;
  }
  Lanes state{};
  for (uint32_t m = lanes; m != 0; m &= m - 1) {
    const int l = __builtin_ctz(m);
    const uint64_t address = address_of(w, addr, l);
    std::string error;
    if (op == MbarOp::init) {
      uint8_t* at = mbarrier_word(w, in, l, address, Access::write);
      if (at == nullptr) return;
      const std::optional<Mbarrier> mb = Mbarrier::init(uint32_t(w.read(in.ops[1], l)), &error);
      if (!mb) return w.fail(in, l, error);
      const uint64_t word = mb->word();
      std::memcpy(at, &word, 8);
      continue;
    }
    uint8_t* at = mbarrier_word(w, in, l, address, Access::atomic);
    Mbarrier mb;
    if (at == nullptr || !load_mbarrier(w, in, l, at, &mb)) return;
    const Mbarrier before = mb;
    state[l] = mb.phase;  // the state token: the phase arrived on
    if (op == MbarOp::arrive_expect_tx && !mb.expect_tx(uint32_t(w.read(in.ops[2], l)), &error))
      return w.fail(in, l, error);
    const uint32_t count = op == MbarOp::arrive && in.nops > 2 ? uint32_t(w.read(in.ops[2], l)) : 1;
    if (!mb.arrive(count, &error)) return w.fail(in, l, error);
    store_mbarrier(b, at, before, mb);
  }
  if (op != MbarOp::init) w.write(in.ops[0], state, lanes);
}

// mbarrier.init.shared{::cta}.b64 [a], count / mbarrier.arrive{.expect_tx}.shared{::cta}.b64 state, [a]{, n}
// / mbarrier.try_wait.parity.shared{::cta}.b64 p, [a], parity
bool decode_mbarrier(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  const auto c = components(raw.op);
  if (c.size() < 3 || c.back() != "b64") return false;
  size_t i = 1;
  MbarOp op;
  if (c[i] == "init") op = MbarOp::init, ++i;
  else if (c[i] == "arrive" && c[i + 1] == "expect_tx") op = MbarOp::arrive_expect_tx, i += 2;
  else if (c[i] == "arrive") op = MbarOp::arrive, ++i;
  else if (c[i] == "try_wait" && c[i + 1] == "parity") op = MbarOp::try_wait_parity, i += 2;
  else return *error = "unsupported mbarrier operation ." + std::string(c[1]), false;
  // Release / acquire at CTA scope are what the epochs model.
  while (i + 1 < c.size() && (c[i] == "release" || c[i] == "acquire" || c[i] == "cta")) ++i;
  if (i + 2 != c.size() || (c[i] != "shared" && c[i] != "shared::cta"))
    return *error = "only shared::cta mbarriers", false;
  if (!decode_operands(raw, ctx, in, error)) return false;
  const size_t want = op == MbarOp::init ? 2 : op == MbarOp::arrive ? 2 : 3;
  if (in->nops != want && !(op == MbarOp::arrive && in->nops == 3)) return *error = "operand count", false;
  if (in->ops[op == MbarOp::init ? 0 : 1].kind != Kind::addr) return *error = "the barrier is an address", false;
  in->mod = uint8_t(op);
  in->exec = exec_mbarrier;
  in->cls = OpClass::barrier;
  return true;
}

// ---- tensor-map copies ----------------------------------------------------------

// The 128-byte tensor map at a generic address: a kernel parameter
// (__grid_constant__) or global memory.
std::optional<TensorMap> tensor_map_at(Warp& w, const Instr& in, int lane, uint64_t address) {
  const Block& b = *w.block;
  const uint8_t* bytes = nullptr;
  if (address >= kParamWindow && address - kParamWindow + kTensorMapBytes <= b.launch->params.size()) {
    bytes = b.launch->params.data() + (address - kParamWindow);
  } else if (b.launch->memory.contains(address, kTensorMapBytes)) {
    bytes = reinterpret_cast<const uint8_t*>(address);
  } else {
    w.fail(in, lane, "tensor map at " + hex(address) + " is neither a kernel parameter nor device memory");
    return std::nullopt;
  }
  if (address % 64 != 0) {
    w.fail(in, lane, "tensor map at " + hex(address) + " not 64-byte aligned");
    return std::nullopt;
  }
  std::optional<TensorMap> map = load(bytes);
  if (!map) w.fail(in, lane, "tensor map at " + hex(address) + " was not written by cuTensorMapEncodeTiled");
  return map;
}

// Operand layout (decode): 0 dst, 1 tensor map (a 64-bit address), 2 the
// coordinates (a vector), 3 the mbarrier, 4 the cache hint.
void exec_tensor_copy(Warp& w, const Instr& in, uint32_t lanes) {
  Block& b = *w.block;
  HopperBlock& hb = hopper(b);
  const Operand& coords = in.ops[2];
  for (uint32_t m = lanes; m != 0; m &= m - 1) {
    const int l = __builtin_ctz(m);
    const std::optional<TensorMap> map = tensor_map_at(w, in, l, w.read(in.ops[1], l));
    if (!map) return;
    if (map->rank != coords.count) {
      return w.fail(in, l, "a " + std::to_string(coords.count) + "d copy with a tensor map of rank " +
                               std::to_string(map->rank));
    }
    TensorCopy c;
    c.map = *map;
    for (uint32_t d = 0; d < map->rank; ++d)
      c.coords[d] = int32_t(uint32_t(w.reg(b.program->vec[size_t(coords.reg) + d])[l]));
    c.dst = uint32_t(address_of(w, in.ops[0], l));
    c.mbarrier = uint32_t(address_of(w, in.ops[3], l));
    c.warp = w.index;
    c.lane = l;
    c.issue_epoch = b.races->epoch();
    c.in = &in;
    hb.copies.push_back(c);
  }
  progress(b);
}

// cp.async.bulk.tensor.Nd.shared::cluster.global.mbarrier::complete_tx::bytes{.L2::cache_hint}
//   [dst], [tensorMap, {c0, ...}], [mbar]{, policy}
bool decode_tensor_copy(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  const auto c = components(raw.op);
  if (c.size() < 8 || c[2] != "bulk" || c[3] != "tensor" || c[4].size() != 2 || c[4][1] != 'd' ||
      c[5] != "shared::cluster" || c[6] != "global" || c[7] != "mbarrier::complete_tx::bytes")
    return *error = "only tensor loads global -> shared completing on an mbarrier", false;
  for (size_t i = 8; i < c.size(); ++i)
    if (c[i] != "L2::cache_hint") return *error = "unsupported ." + std::string(c[i]), false;
  const bool hint = c.size() == 9;
  if (raw.operands.size() != (hint ? 4u : 3u)) return *error = "operand count", false;
  // "[map, {c0, c1}]": the map's address and the coordinates.
  std::string_view source = raw.operands[1];
  if (source.size() < 2 || source.front() != '[' || source.back() != ']') return *error = "tensor operand", false;
  source = source.substr(1, source.size() - 2);
  const size_t comma = source.find(',');
  if (comma == std::string_view::npos) return *error = "tensor operand without coordinates", false;
  if (!ctx.operand(raw.operands[0], &in->ops[0], error) || in->ops[0].kind != Kind::addr) return false;
  if (!ctx.operand(source.substr(0, comma), &in->ops[1], error) || in->ops[1].kind != Kind::reg) return false;
  if (!ctx.operand(source.substr(comma + 1), &in->ops[2], error) || in->ops[2].kind != Kind::vec) return false;
  if (!ctx.operand(raw.operands[2], &in->ops[3], error) || in->ops[3].kind != Kind::addr) return false;
  if (in->ops[2].count != uint8_t(c[4][0] - '0')) return *error = "coordinates do not match ." + std::string(c[4]), false;
  for (uint8_t i = 0; i < in->ops[2].count; ++i)
    if (ctx.program().vec[size_t(in->ops[2].reg) + i] < 0) return *error = "a coordinate is \"_\"", false;
  in->nops = 4;
  in->exec = exec_tensor_copy;
  in->cls = OpClass::async_copy;
  in->space = Space::shared;  // what its requests are counted as: the writes of the boxes
  return true;
}

// ---- wgmma --------------------------------------------------------------------

// Operands: 0 the accumulators (a vector), 1 descriptor A, 2 descriptor B,
// 3 scale-d (a predicate). aux: N; mod bit 0: A signed, bit 1: B signed.
void exec_wgmma(Warp& w, const Instr& in, uint32_t lanes) {
  Block& b = *w.block;
  progress(b);
  const int l = __builtin_ctz(lanes);
  PendingMma mma{w.read(in.ops[1], l), w.read(in.ops[2], l), w.read(in.ops[3], l) != 0, b.races->epoch(), &in};
  for (uint32_t m = lanes; m != 0; m &= m - 1) {
    const int k = __builtin_ctz(m);
    if (w.read(in.ops[1], k) != mma.desc_a || w.read(in.ops[2], k) != mma.desc_b)
      return w.fail(in, k, "wgmma descriptors differ between the lanes of a warp");
  }
  hopper(w).uncommitted.push_back(mma);
  // Each warp issues a quarter of the warpgroup's M x N x K.
  b.counters->tensor_macs += uint64_t(kWgmmaM) * in.aux * kWgmmaK8 / 4;
}

// Performs a warp's share of a wgmma: its 16 rows of D.
bool perform(Warp& w, const PendingMma& mma) {
  Block& b = *w.block;
  const Instr& in = *mma.in;
  const int quarter = int(w.index % 4), n = int(in.aux);
  // Operand reads, checked for races from the wgmma's issue on.
  const SharedRead read = [&](uint32_t address, uint8_t* out, uint32_t bytes) {
    const uint8_t* s = b.shared_at(w, in, 0, address, bytes, Access::read, mma.issue_epoch);
    if (s == nullptr) return false;
    std::memcpy(out, s, bytes);
    return true;
  };
  const auto failed = [&](const char* operand, const std::string& error) {
    if (!b.failed()) w.fail(in, 0, std::string("wgmma ") + operand + ": " + error);
    return false;
  };
  // The operand is read a core matrix at a time (8 rows, 16 bytes of K
  // each): one request each, conflict-free when the swizzle spreads the
  // rows over the banks.
  const auto count = [&](const MatrixDescriptor& d, int row0, int rows) {
    for (int g = row0; g < row0 + rows; g += 8)
      for (uint32_t k = 0; k < uint32_t(kWgmmaK8); k += 16) {
        Lanes at{};
        for (int r = 0; r < 8; ++r) at[r] = kmajor_address(d, uint32_t(g + r), k);
        b.count_shared(in, at, 0xFF, 16);
      }
  };
  std::string error;
  const MatrixDescriptor da = decode_matrix_descriptor(mma.desc_a), db = decode_matrix_descriptor(mma.desc_b);
  std::vector<uint8_t> a(size_t(kWgmmaM) * kWgmmaK8, 0);
  const std::optional<std::vector<uint8_t>> rows = read_kmajor_operand(da, 16 * quarter, 16, read, &error);
  if (!rows) return failed("A", error);
  std::copy(rows->begin(), rows->end(), a.begin() + size_t(16 * quarter) * kWgmmaK8);
  const std::optional<std::vector<uint8_t>> bm = read_kmajor_operand(db, 0, n, read, &error);
  if (!bm) return failed("B", error);
  count(da, 16 * quarter, 16);
  if (quarter == 0) count(db, 0, n);  // B is read once for the warpgroup

  const int regs = n / 2;
  const int32_t* vec = b.program->vec.data() + in.ops[0].reg;
  std::vector<int32_t> accum(size_t(kWarpSize) * regs);
  for (int l = 0; l < kWarpSize; ++l)
    for (int i = 0; i < regs; ++i) accum[size_t(l) * regs + i] = int32_t(uint32_t(w.reg(vec[i])[l]));
  wgmma_s8_product(n, a, in.mod & 1, *bm, in.mod & 2, mma.scale_d, accum, 32 * quarter, kWarpSize);
  for (int l = 0; l < kWarpSize; ++l)
    for (int i = 0; i < regs; ++i) w.write_reg(vec[i], l, uint32_t(accum[size_t(l) * regs + i]));
  return true;
}

enum class WgOp : uint8_t { fence, commit, wait };

void exec_wgmma_sync(Warp& w, const Instr& in, uint32_t) {
  progress(*w.block);
  HopperWarp& hw = hopper(w);
  switch (WgOp(in.mod)) {
    case WgOp::fence: break;
    case WgOp::commit:
      hw.groups.push_back(std::move(hw.uncommitted));
      hw.uncommitted.clear();
      break;
    case WgOp::wait:
      // Every group but the newest N completes, oldest first.
      while (hw.groups.size() > in.aux) {
        for (const PendingMma& mma : hw.groups.front())
          if (!perform(w, mma)) return;
        hw.groups.erase(hw.groups.begin());
      }
      break;
  }
}

// wgmma.mma_async.sync.aligned.m64nNk32.s32.{s8,u8}.{s8,u8} d, a-desc, b-desc, scale-d
bool decode_wgmma(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  const auto c = components(raw.op);
  in->cls = OpClass::tensor;
  in->warp_collective = true;
  if (raw.op == "wgmma.fence.sync.aligned" || raw.op == "wgmma.commit_group.sync.aligned") {
    if (!raw.operands.empty()) return false;
    in->mod = uint8_t(raw.op == "wgmma.fence.sync.aligned" ? WgOp::fence : WgOp::commit);
    in->exec = exec_wgmma_sync;
    return true;
  }
  if (raw.op == "wgmma.wait_group.sync.aligned") {
    if (!decode_operands(raw, ctx, in, error) || in->nops != 1 || in->ops[0].kind != Kind::imm) return false;
    in->mod = uint8_t(WgOp::wait);
    in->aux = uint64_t(in->ops[0].imm);
    in->exec = exec_wgmma_sync;
    return true;
  }
  if (c.size() != 8 || c[1] != "mma_async" || c[2] != "sync" || c[3] != "aligned" || c[5] != "s32")
    return *error = "only the 8-bit integer wgmma with 32-bit accumulators", false;
  unsigned n = 0;
  if (std::sscanf(std::string(c[4]).c_str(), "m64n%uk32", &n) != 1 || n % 8 != 0 || n == 0 || n > 256 ||
      c[4] != "m64n" + std::to_string(n) + "k32")
    return *error = "shape ." + std::string(c[4]), false;
  const auto sign = [](std::string_view t, bool* s) { return t == "s8" ? (*s = true) : t == "u8" ? !(*s = false) : false; };
  bool a_signed = false, b_signed = false;
  if (!sign(c[6], &a_signed) || !sign(c[7], &b_signed)) return *error = "operand types", false;
  if (!decode_operands(raw, ctx, in, error) || in->nops != 4) return *error = "operands: d, a-desc, b-desc, scale-d", false;
  const Operand& d = in->ops[0];
  if (d.kind != Kind::vec || d.count != n / 2) return *error = "the accumulators are N/2 registers", false;
  for (uint8_t i = 0; i < d.count; ++i)
    if (ctx.program().vec[size_t(d.reg) + i] < 0) return *error = "an accumulator is \"_\"", false;
  if (in->ops[1].kind != Kind::reg || in->ops[2].kind != Kind::reg) return *error = "A from registers is not modelled", false;
  in->aux = n;
  in->mod = uint8_t((a_signed ? 1 : 0) | (b_signed ? 2 : 0));
  in->exec = exec_wgmma;
  in->space = Space::shared;  // its operand reads
  return true;
}

// ---- the small ones -----------------------------------------------------------

void exec_nothing(Warp& w, const Instr&, uint32_t) { progress(*w.block); }

// fence.mbarrier_init.release.cluster, fence.proxy.async{.shared::cta}: the
// executor's memory is one coherent store, so they order nothing further.
bool decode_fence(const Instruction& raw, DecodeContext&, Instr* in, std::string*) {
  if (raw.op != "fence.mbarrier_init.release.cluster" && raw.op != "fence.proxy.async" &&
      raw.op != "fence.proxy.async.shared::cta" && raw.op != "fence.proxy.async.global")
    return false;
  if (!raw.operands.empty()) return false;
  in->exec = exec_nothing;
  in->cls = OpClass::other;
  return true;
}

// griddepcontrol.wait / launch_dependents: the emulated device runs a
// stream's kernels one after the other, so earlier grids have ended.
bool decode_griddepcontrol(const Instruction& raw, DecodeContext&, Instr* in, std::string*) {
  if (raw.op != "griddepcontrol.wait" && raw.op != "griddepcontrol.launch_dependents") return false;
  if (!raw.operands.empty()) return false;
  in->exec = exec_nothing;
  in->cls = OpClass::other;
  return true;
}

// setmaxnreg.{inc,dec}.sync.aligned.u32 n: registers are not limited here;
// the count must be one the ISA allows.
bool decode_setmaxnreg(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  if (raw.op != "setmaxnreg.inc.sync.aligned.u32" && raw.op != "setmaxnreg.dec.sync.aligned.u32") return false;
  if (!decode_operands(raw, ctx, in, error) || in->nops != 1 || in->ops[0].kind != Kind::imm) return false;
  const int64_t n = in->ops[0].imm;
  if (n < 24 || n > 256 || n % 8 != 0) return *error = "register count " + std::to_string(n), false;
  in->exec = exec_nothing;
  in->warp_collective = true;
  in->cls = OpClass::other;
  return true;
}

// elect.sync d|p, membermask: the lowest active lane of the mask leads.
void exec_elect(Warp& w, const Instr& in, uint32_t lanes) {
  const uint32_t mask = uint32_t(w.read(in.ops[2], __builtin_ctz(lanes))) & lanes;
  Lanes leader{}, is_leader{};
  const uint32_t chosen = mask == 0 ? 32 : uint32_t(__builtin_ctz(mask));
  for (uint32_t m = lanes; m != 0; m &= m - 1) {
    const int l = __builtin_ctz(m);
    leader[l] = chosen;
    is_leader[l] = uint32_t(l) == chosen;
  }
  w.write(in.ops[0], leader, lanes);
  w.write(in.ops[1], is_leader, lanes);
}

bool decode_elect(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  if (raw.op != "elect.sync" || raw.operands.size() != 2) return false;
  const std::string_view pair = raw.operands[0];
  const size_t bar = pair.find('|');
  if (bar == std::string_view::npos) return *error = "elect.sync d|p", false;
  if (!ctx.operand(pair.substr(0, bar), &in->ops[0], error) || !ctx.operand(pair.substr(bar + 1), &in->ops[1], error) ||
      !ctx.operand(raw.operands[1], &in->ops[2], error))
    return false;
  if (in->ops[1].kind != Kind::reg) return *error = "the predicate", false;
  in->nops = 3;
  in->exec = exec_elect;
  in->warp_collective = false;
  in->cls = OpClass::other;
  return true;
}

// cvta.param / cvta.shared / cvta.to.shared: a window of generic addresses
// per space. aux: the window; mod 1 converts to generic, 0 back.
void exec_cvta_window(Warp& w, const Instr& in, uint32_t lanes) {
  Lanes v{};
  for (uint32_t m = lanes; m != 0; m &= m - 1) {
    const int l = __builtin_ctz(m);
    const uint64_t x = w.read(in.ops[1], l);
    if (in.mod == 1) {
      v[l] = x + in.aux;
    } else if (x - in.aux < kWindowBytes) {
      v[l] = x - in.aux;
    } else {
      return w.fail(in, l, "cvta.to.shared of " + hex(x) + ", which is no shared address");
    }
  }
  w.write(in.ops[0], v, lanes);
}

bool decode_cvta_window(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  const auto c = components(raw.op);
  const bool to = c.size() == 4 && c[1] == "to";
  const std::string_view space = to ? c[2] : c.size() == 3 ? c[1] : std::string_view{};
  if ((space != "shared" && space != "param") || (to && space == "param") || (c.back() != "u64" && c.back() != "u32"))
    return false;
  if (!decode_operands(raw, ctx, in, error) || in->nops != 2) return false;
  in->aux = space == "shared" ? kSharedWindow : kParamWindow;
  in->mod = to ? 0 : 1;
  in->exec = exec_cvta_window;
  in->cls = OpClass::convert;
  return true;
}

}  // namespace

void add_hopper_ops(OpTable& t) {
  t.add("wgmma", decode_wgmma);
  t.add("mbarrier", decode_mbarrier);
  t.add("cp.async.bulk", decode_tensor_copy);
  t.add("fence.mbarrier_init", decode_fence);
  t.add("fence.proxy", decode_fence);
  t.add("griddepcontrol", decode_griddepcontrol);
  t.add("setmaxnreg", decode_setmaxnreg);
  t.add("elect", decode_elect);
  t.add("cvta.param", decode_cvta_window);
  t.add("cvta.shared", decode_cvta_window);
  t.add("cvta.to.shared", decode_cvta_window);
}

}  // namespace norvel::emu::ptx
