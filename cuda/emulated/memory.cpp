// Emulated device memory: accounting against each GPU's size, injected
// allocation failures, and copies checked against the live allocations.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "emulated/state.hpp"

namespace norvel::emu {
namespace {

constexpr size_t kAlignment = 256;

// True when the nth-allocation failure request fires now. Caller holds st.mu.
bool injected_failure(State& st) {
  if (st.fail_countdown == 0) return false;
  return --st.fail_countdown == 0;
}

// True when [p, p + bytes) lies inside one live device allocation.
bool inside_device_allocation(State& st, const void* p, size_t bytes) {
  const auto addr = reinterpret_cast<uintptr_t>(p);
  auto it = st.allocations.upper_bound(addr);
  if (it == st.allocations.begin()) return false;
  --it;
  return it->second.device >= 0 && addr + bytes <= it->first + it->second.bytes;
}

bool inside_pinned_allocation(State& st, const void* p, size_t bytes) {
  const auto addr = reinterpret_cast<uintptr_t>(p);
  auto it = st.allocations.upper_bound(addr);
  if (it == st.allocations.begin()) return false;
  --it;
  return it->second.device < 0 && addr + bytes <= it->first + it->second.bytes;
}

// How an asynchronous copy treats pageable host memory, as the runtime does:
// a source is staged at the call (the caller may reuse it at once), and a
// copy into pageable memory completes before the call returns.
enum class HostSide { none, pinned, pageable_source, pageable_destination };

HostSide host_side(const void* dst, const void* src, size_t bytes) {
  State& st = state();
  std::lock_guard lock(st.mu);
  const bool dst_dev = inside_device_allocation(st, dst, bytes);
  const bool src_dev = inside_device_allocation(st, src, bytes);
  if (dst_dev && !src_dev) return inside_pinned_allocation(st, src, bytes) ? HostSide::pinned : HostSide::pageable_source;
  if (src_dev && !dst_dev) {
    return inside_pinned_allocation(st, dst, bytes) ? HostSide::pinned : HostSide::pageable_destination;
  }
  return HostSide::none;
}

Status check_copy(const void* dst, const void* src, size_t bytes, dev::CopyKind kind) {
  if (bytes == 0) return dev::status::success;
  if (dst == nullptr || src == nullptr) return dev::status::invalid_value;
  State& st = state();
  std::lock_guard lock(st.mu);
  if (st.copy_fail_countdown != 0 && --st.copy_fail_countdown == 0) return dev::status::invalid_value;
  const bool dst_dev = inside_device_allocation(st, dst, bytes);
  const bool src_dev = inside_device_allocation(st, src, bytes);
  switch (kind) {
    case dev::CopyKind::host_to_device: return dst_dev ? dev::status::success : dev::status::invalid_value;
    case dev::CopyKind::device_to_host: return src_dev ? dev::status::success : dev::status::invalid_value;
    case dev::CopyKind::device_to_device:
      return dst_dev && src_dev ? dev::status::success : dev::status::invalid_value;
    default: return dev::status::success;
  }
}

Status allocate(void** ptr, size_t bytes, bool device) {
  *ptr = nullptr;
  if (Status s = check_current()) return s;
  if (bytes == 0) return dev::status::success;
  State& st = state();
  std::lock_guard lock(st.mu);
  Device& d = st.devices[current_device()];
  if (injected_failure(st) || (device && bytes > d.spec.memory_bytes - d.used)) {
    return set_error(dev::status::memory_allocation);
  }
  // Exactly `bytes` (aligned like device memory), so a memory checker sees
  // any access past the end of a buffer.
  void* p = ::operator new(bytes, std::align_val_t{kAlignment}, std::nothrow);
  if (p == nullptr) return set_error(dev::status::memory_allocation);
  st.allocations[reinterpret_cast<uintptr_t>(p)] = Allocation{bytes, device ? current_device() : -1};
  if (device) d.used += bytes;
  *ptr = p;
  return dev::status::success;
}

Status release(void* ptr, bool device) {
  if (ptr == nullptr) return dev::status::success;
  State& st = state();
  int owner = -1;
  {
    std::lock_guard lock(st.mu);
    auto it = st.allocations.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == st.allocations.end() || (it->second.device >= 0) != device) {
      return set_error(dev::status::invalid_value);
    }
    owner = it->second.device;
  }
  // Freeing waits for the work that may still use the memory. A faulted
  // device reports its fault, but the memory is released all the same.
  if (device) drain_device(owner);
  {
    std::lock_guard lock(st.mu);
    auto it = st.allocations.find(reinterpret_cast<uintptr_t>(ptr));
    if (device) st.devices[owner].used -= it->second.bytes;
    st.allocations.erase(it);
    ::operator delete(ptr, std::align_val_t{kAlignment});
  }
  return device ? sticky_status(owner) : dev::status::success;
}

}  // namespace

Status malloc_device(void** ptr, size_t bytes) { return allocate(ptr, bytes, true); }
Status free_device(void* ptr) { return release(ptr, true); }
Status malloc_host(void** ptr, size_t bytes) { return allocate(ptr, bytes, false); }
Status free_host(void* ptr) { return release(ptr, false); }

Status memcpy_sync(void* dst, const void* src, size_t bytes, dev::CopyKind kind) {
  return memcpy_async(dst, src, bytes, kind, nullptr);
}

Status memcpy_async(void* dst, const void* src, size_t bytes, dev::CopyKind kind, dev::Stream stream) {
  if (Status s = check_current()) return s;
  if (Status s = check_copy(dst, src, bytes, kind)) return set_error(s);
  std::shared_ptr<EmuStream> target;
  if (!find_stream(stream, &target)) return set_error(dev::status::invalid_resource_handle);
  if (bytes == 0) return dev::status::success;
  if (!target) {
    drain_device(current_device());
    if (Status s = sticky_status(current_device())) return s;
    std::memmove(dst, src, bytes);
    return dev::status::success;
  }
  switch (host_side(dst, src, bytes)) {
    case HostSide::pageable_source: {
      auto staged = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(src),
                                                           static_cast<const uint8_t*>(src) + bytes);
      target->enqueue([=] { std::memcpy(dst, staged->data(), bytes); });
      return dev::status::success;
    }
    case HostSide::pageable_destination:
      target->enqueue([=] { std::memmove(dst, src, bytes); });
      target->synchronize();
      return sticky_status(target->device());
    default:
      target->enqueue([=] { std::memmove(dst, src, bytes); });
      return dev::status::success;
  }
}

Status memset_sync(void* dst, int value, size_t bytes) { return memset_async(dst, value, bytes, nullptr); }

Status memset_async(void* dst, int value, size_t bytes, dev::Stream stream) {
  if (Status s = check_current()) return s;
  if (bytes == 0) return dev::status::success;
  {
    State& st = state();
    std::lock_guard lock(st.mu);
    if (!inside_device_allocation(st, dst, bytes)) return set_error(dev::status::invalid_value);
  }
  std::shared_ptr<EmuStream> target;
  if (!find_stream(stream, &target)) return set_error(dev::status::invalid_resource_handle);
  if (!target) {
    drain_device(current_device());
    if (Status s = sticky_status(current_device())) return s;
    std::memset(dst, value, bytes);
    return dev::status::success;
  }
  target->enqueue([=] { std::memset(dst, value, bytes); });
  return dev::status::success;
}

void fail_copy(uint64_t nth) {
  State& st = state();
  std::lock_guard lock(st.mu);
  st.copy_fail_countdown = nth;
}

void fail_allocation(uint64_t nth) {
  State& st = state();
  std::lock_guard lock(st.mu);
  st.fail_countdown = nth;
}

Usage usage() {
  State& st = state();
  std::lock_guard lock(st.mu);
  Usage u;
  for (const auto& [addr, a] : st.allocations) {
    if (a.device >= 0) {
      ++u.device_allocations;
      u.device_bytes += a.bytes;
    } else {
      ++u.host_allocations;
    }
  }
  u.streams = st.streams.size();
  u.events = st.events.size();
  return u;
}

std::vector<std::pair<uint64_t, uint64_t>> live_ranges() {
  State& st = state();
  std::lock_guard lock(st.mu);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(st.allocations.size());
  for (const auto& [begin, a] : st.allocations) out.emplace_back(begin, begin + a.bytes);
  return out;
}

}  // namespace norvel::emu
