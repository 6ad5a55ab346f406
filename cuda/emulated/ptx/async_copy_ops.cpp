// cp.async: a copy from global to shared memory that lands only when its
// thread waits for its group (commit_group, wait_group N, wait_all). Until
// then the shared bytes stay as they were; the write is checked for races
// over the whole time from its issue to its landing.
#include <algorithm>
#include <cstring>

#include "emulated/ptx/op_families.hpp"
#include "emulated/ptx/state.hpp"

namespace norvel::emu::ptx {
namespace {

enum class Group : uint8_t { commit, wait, wait_all };

void exec_copy(Warp& w, const Instr& in, uint32_t lanes) {
  Block& b = *w.block;
  Lanes dst, src, src_bytes;
  for (int l = 0; l < kWarpSize; ++l) {
    dst[l] = (in.ops[0].reg >= 0 ? w.reg(in.ops[0].reg)[l] : 0) + uint64_t(in.ops[0].imm);
    src[l] = (in.ops[1].reg >= 0 ? w.reg(in.ops[1].reg)[l] : 0) + uint64_t(in.ops[1].imm);
  }
  const uint32_t bytes = uint32_t(in.aux);
  if (in.nops > 3) w.read(in.ops[3], src_bytes);
  b.count_global(in, src, lanes, bytes);
  for (uint32_t m = lanes; m != 0; m &= m - 1) {
    const int l = __builtin_ctz(m);
    const uint32_t n = in.nops > 3 ? uint32_t(std::min<uint64_t>(src_bytes[l], bytes)) : bytes;
    if (dst[l] % bytes != 0 || dst[l] + bytes > b.shared.size()) {
      w.fail(in, l, "cp.async destination " + std::to_string(dst[l]) + " misaligned or outside shared memory");
      return;
    }
    if (n > 0 && b.global_at(w, in, l, src[l], bytes) == nullptr) return;
    w.copies.push_back(AsyncCopy{src[l], uint32_t(dst[l]), uint16_t(bytes), uint16_t(n), uint8_t(l),
                                 AsyncCopy::kUncommitted, b.races->epoch(), in.line});
  }
}

// Lands the lane's copies of groups older than the newest `keep`
// (keep < 0: every copy, committed or not).
bool land(Warp& w, const Instr& in, int lane, int keep) {
  Block& b = *w.block;
  const uint32_t committed = w.groups_committed[lane];
  auto due = [&](const AsyncCopy& c) {
    if (c.lane != lane) return false;
    if (keep < 0) return true;
    return c.group != AsyncCopy::kUncommitted && c.group + uint32_t(keep) < committed;
  };
  for (const AsyncCopy& c : w.copies) {
    if (!due(c)) continue;
    Instr at = in;
    at.line = c.line;  // the copy's own line, for a race report
    uint8_t* d = b.shared_at(w, at, lane, c.shared, c.bytes, Access::write, c.issue_epoch);
    if (d == nullptr) return false;
    if (c.source_bytes > 0) std::memcpy(d, reinterpret_cast<const void*>(c.global), c.source_bytes);
    std::memset(d + c.source_bytes, 0, c.bytes - c.source_bytes);
  }
  w.copies.erase(std::remove_if(w.copies.begin(), w.copies.end(), due), w.copies.end());
  return true;
}

void exec_group(Warp& w, const Instr& in, uint32_t lanes) {
  for (uint32_t m = lanes; m != 0; m &= m - 1) {
    const int l = __builtin_ctz(m);
    switch (Group(in.mod)) {
      case Group::commit:
        for (AsyncCopy& c : w.copies) {
          if (c.lane == l && c.group == AsyncCopy::kUncommitted) c.group = w.groups_committed[l];
        }
        ++w.groups_committed[l];
        break;
      case Group::wait:
        if (!land(w, in, l, int(in.aux))) return;
        break;
      case Group::wait_all:
        if (!land(w, in, l, -1)) return;
        break;
    }
  }
}

bool decode_cp_async(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  const auto c = components(raw.op);
  in->cls = OpClass::async_copy;
  if (raw.op == "cp.async.commit_group" || raw.op == "cp.async.wait_all") {
    if (!raw.operands.empty()) return false;
    in->mod = uint8_t(raw.op == "cp.async.commit_group" ? Group::commit : Group::wait_all);
    in->exec = exec_group;
    return true;
  }
  if (raw.op == "cp.async.wait_group") {
    if (!decode_operands(raw, ctx, in, error) || in->nops != 1 || in->ops[0].kind != Kind::imm) return false;
    in->mod = uint8_t(Group::wait);
    in->aux = uint64_t(in->ops[0].imm);
    in->exec = exec_group;
    return true;
  }
  // cp.async.ca|cg.shared{::cta}.global{.L2::cache_hint}{.L2::prefetch} [dst], [src], size{, src-size}
  if (c.size() < 5 || (c[2] != "ca" && c[2] != "cg") || (c[3] != "shared" && c[3] != "shared::cta") ||
      c[4] != "global") {
    return false;
  }
  for (size_t i = 5; i < c.size(); ++i) {
    if (c[i].find("::") == std::string_view::npos || c[i] == "L2::cache_hint") return *error = "unsupported ." + std::string(c[i]), false;
  }
  if (!decode_operands(raw, ctx, in, error) || (in->nops != 3 && in->nops != 4)) return false;
  if (in->ops[0].kind != Kind::addr || in->ops[1].kind != Kind::addr || in->ops[2].kind != Kind::imm) return false;
  const int64_t size = in->ops[2].imm;
  if (size != 4 && size != 8 && size != 16) return *error = "copy size " + std::to_string(size), false;
  if (c[2] == "cg" && size != 16) return *error = ".cg copies 16 bytes", false;
  in->aux = uint64_t(size);
  in->exec = exec_copy;
  return true;
}

}  // namespace

void add_async_copy_ops(OpTable& t) { t.add("cp.async", decode_cp_async); }

}  // namespace norvel::emu::ptx
