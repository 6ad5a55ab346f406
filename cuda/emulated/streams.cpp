// Emulated streams (in-order queues, each run by a host thread of its own),
// events, kernel attributes and launches.
#include <algorithm>
#include <set>

#include "emulated/images.hpp"
#include "emulated/ptx/kernel_names.hpp"
#include "emulated/state.hpp"

namespace norvel::emu {

EmuStream::EmuStream(int device, int slot)
    : device_(device), slot_(slot), jitter_(jitter_seed()), worker_([this] { run(); }) {}

EmuStream::~EmuStream() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void EmuStream::enqueue(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    const uint32_t delay = jitter_ ? jitter_delay_us(*jitter_, slot_, queued_) : 0;
    queue_.push_back(Task{delay, std::move(task)});
    ++queued_;
  }
  cv_.notify_all();
}

void EmuStream::synchronize() {
  std::unique_lock lock(mu_);
  const uint64_t target = queued_;
  cv_.wait(lock, [&] { return done_ >= target; });
}

bool EmuStream::idle() {
  std::lock_guard lock(mu_);
  return done_ == queued_;
}

void EmuStream::run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything queued has run
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (task.delay_us != 0) std::this_thread::sleep_for(std::chrono::microseconds(task.delay_us));
    task.run();
    lock.lock();
    ++done_;
    cv_.notify_all();
  }
}

void EmuEvent::complete(uint64_t generation) {
  const auto now = std::chrono::steady_clock::now() + clock_ahead(device);
  {
    std::lock_guard lock(mu);
    completed = std::max(completed, generation);
    when = now;
  }
  cv.notify_all();
}

void EmuEvent::wait_for(uint64_t generation) {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return completed >= generation; });
}

bool find_stream(dev::Stream handle, std::shared_ptr<EmuStream>* out) {
  out->reset();
  if (handle == nullptr) return true;
  State& st = state();
  std::lock_guard lock(st.mu);
  auto it = st.streams.find(handle);
  if (it == st.streams.end()) return false;
  *out = it->second;
  return true;
}

namespace {

bool find_event(dev::Event handle, std::shared_ptr<EmuEvent>* out) {
  State& st = state();
  std::lock_guard lock(st.mu);
  auto it = st.events.find(handle);
  if (it == st.events.end()) return false;
  *out = it->second;
  return true;
}

std::vector<std::shared_ptr<EmuStream>> device_streams(int device) {
  State& st = state();
  std::lock_guard lock(st.mu);
  std::vector<std::shared_ptr<EmuStream>> out;
  for (auto& [h, s] : st.streams) {
    if (s->device() == device) out.push_back(s);
  }
  return out;
}

}  // namespace

void drain_device(int device) {
  for (auto& s : device_streams(device)) s->synchronize();
}

Status device_synchronize() {
  if (Status s = check_current()) return s;
  drain_device(current_device());
  return sticky_status(current_device());
}

namespace {

// Caller holds st.mu.
bool creation_fails(State& st) {
  return st.creation_fail_countdown != 0 && --st.creation_fail_countdown == 0;
}

}  // namespace

void fail_creation(uint64_t nth) {
  State& st = state();
  std::lock_guard lock(st.mu);
  st.creation_fail_countdown = nth;
}

Status stream_create(dev::Stream* stream) {
  *stream = nullptr;
  if (Status s = check_current()) return s;
  State& st = state();
  std::lock_guard lock(st.mu);
  if (creation_fails(st)) return set_error(dev::status::memory_allocation);
  std::set<int> taken;
  for (auto& [h, s] : st.streams) {
    if (s->device() == current_device()) taken.insert(s->slot());
  }
  int slot = 0;
  while (taken.count(slot) != 0) ++slot;
  auto obj = std::make_shared<EmuStream>(current_device(), slot);
  auto handle = reinterpret_cast<dev::Stream>(obj.get());
  st.streams.emplace(handle, std::move(obj));
  *stream = handle;
  return dev::status::success;
}

Status stream_destroy(dev::Stream stream) {
  std::shared_ptr<EmuStream> obj;
  {
    State& st = state();
    std::lock_guard lock(st.mu);
    auto it = st.streams.find(stream);
    if (stream == nullptr || it == st.streams.end()) return set_error(dev::status::invalid_resource_handle);
    obj = std::move(it->second);
    st.streams.erase(it);
  }
  return dev::status::success;  // the last reference runs the queued work, then stops the thread
}

Status stream_synchronize(dev::Stream stream) {
  if (Status s = check_current()) return s;
  std::shared_ptr<EmuStream> obj;
  if (!find_stream(stream, &obj)) return set_error(dev::status::invalid_resource_handle);
  if (obj) obj->synchronize();
  else drain_device(current_device());
  return sticky_status(obj ? obj->device() : current_device());
}

Status stream_query(dev::Stream stream) {
  std::shared_ptr<EmuStream> obj;
  if (!find_stream(stream, &obj)) return set_error(dev::status::invalid_resource_handle);
  if (!obj) {
    for (auto& s : device_streams(current_device())) {
      if (!s->idle()) return dev::status::not_ready;
    }
    return dev::status::success;
  }
  return obj->idle() ? dev::status::success : dev::status::not_ready;
}

Status stream_wait_event(dev::Stream stream, dev::Event event) {
  std::shared_ptr<EmuStream> obj;
  std::shared_ptr<EmuEvent> ev;
  if (!find_stream(stream, &obj) || !find_event(event, &ev)) return set_error(dev::status::invalid_resource_handle);
  if (Status s = sticky_status(ev->device)) return s;
  uint64_t generation;
  {
    std::lock_guard lock(ev->mu);
    generation = ev->recorded;  // the most recent record at the time of the call
  }
  if (!obj) {
    ev->wait_for(generation);
    return dev::status::success;
  }
  obj->enqueue([ev, generation] { ev->wait_for(generation); });
  return dev::status::success;
}

Status event_create(dev::Event* event, bool timing) {
  *event = nullptr;
  if (Status s = check_current()) return s;
  State& st = state();
  std::lock_guard lock(st.mu);
  if (creation_fails(st)) return set_error(dev::status::memory_allocation);
  auto obj = std::make_shared<EmuEvent>();
  obj->device = current_device();
  obj->timing = timing;
  auto handle = reinterpret_cast<dev::Event>(obj.get());
  st.events.emplace(handle, std::move(obj));
  *event = handle;
  return dev::status::success;
}

Status event_destroy(dev::Event event) {
  State& st = state();
  std::lock_guard lock(st.mu);
  if (st.events.erase(event) == 0) return set_error(dev::status::invalid_resource_handle);
  return dev::status::success;
}

Status event_record(dev::Event event, dev::Stream stream) {
  std::shared_ptr<EmuStream> obj;
  std::shared_ptr<EmuEvent> ev;
  if (!find_stream(stream, &obj) || !find_event(event, &ev)) return set_error(dev::status::invalid_resource_handle);
  if (obj && obj->device() != ev->device) return set_error(dev::status::invalid_resource_handle);
  if (Status s = sticky_status(ev->device)) return s;
  uint64_t generation;
  {
    std::lock_guard lock(ev->mu);
    generation = ++ev->recorded;
  }
  if (!obj) {
    drain_device(ev->device);
    ev->complete(generation);
    return dev::status::success;
  }
  obj->enqueue([ev, generation] { ev->complete(generation); });
  return dev::status::success;
}

Status event_synchronize(dev::Event event) {
  std::shared_ptr<EmuEvent> ev;
  if (!find_event(event, &ev)) return set_error(dev::status::invalid_resource_handle);
  uint64_t generation;
  {
    std::lock_guard lock(ev->mu);
    generation = ev->recorded;
  }
  ev->wait_for(generation);
  return sticky_status(ev->device);
}

Status event_query(dev::Event event) {
  std::shared_ptr<EmuEvent> ev;
  if (!find_event(event, &ev)) return set_error(dev::status::invalid_resource_handle);
  std::lock_guard lock(ev->mu);
  return ev->completed >= ev->recorded ? dev::status::success : dev::status::not_ready;
}

Status event_elapsed_ms(float* ms, dev::Event start, dev::Event end) {
  std::shared_ptr<EmuEvent> a, b;
  if (!find_event(start, &a) || !find_event(end, &b)) return set_error(dev::status::invalid_resource_handle);
  if (!a->timing || !b->timing) return set_error(dev::status::invalid_resource_handle);
  std::scoped_lock lock(a->mu, b->mu);
  if (a->recorded == 0 || b->recorded == 0) return set_error(dev::status::invalid_resource_handle);
  if (a->completed < a->recorded || b->completed < b->recorded) return dev::status::not_ready;
  *ms = std::chrono::duration<float, std::milli>(b->when - a->when).count();
  return dev::status::success;
}

Status stream_set_access_policy(dev::Stream stream, const dev::AccessPolicyWindow& window) {
  std::shared_ptr<EmuStream> obj;
  if (!find_stream(stream, &obj) || !obj) return set_error(dev::status::invalid_resource_handle);
  if (window.hit_ratio < 0.0f || window.hit_ratio > 1.0f) return set_error(dev::status::invalid_value);
  State& st = state();
  std::lock_guard lock(st.mu);
  obj->window = window;
  return dev::status::success;
}

std::optional<dev::AccessPolicyWindow> stream_access_policy(dev::Stream stream) {
  std::shared_ptr<EmuStream> obj;
  if (!find_stream(stream, &obj) || !obj) return std::nullopt;
  State& st = state();
  std::lock_guard lock(st.mu);
  return obj->window;
}

Status func_set_attribute(const void* func, dev::FuncAttribute attribute, int value) {
  if (Status s = check_current()) return s;
  if (func == nullptr) return set_error(dev::status::invalid_device_function);
  State& st = state();
  std::lock_guard lock(st.mu);
  FuncState& f = st.funcs[FuncKey{current_device(), func}];
  ++f.settings;
  const dev::DeviceProps& p = st.devices[current_device()].props;
  switch (attribute) {
    case dev::FuncAttribute::max_dynamic_shared_memory:
      if (value < 0 || static_cast<size_t>(value) > p.shared_mem_per_block_optin) {
        return set_error(dev::status::invalid_value);
      }
      f.max_dynamic_smem = value;
      return dev::status::success;
    case dev::FuncAttribute::preferred_shared_memory_carveout:
      if (value < -1 || value > 100) return set_error(dev::status::invalid_value);
      f.carveout = value;
      return dev::status::success;
    case dev::FuncAttribute::non_portable_cluster_size:
      f.non_portable_cluster = value != 0;
      return dev::status::success;
  }
  return set_error(dev::status::invalid_value);
}

Status func_set_cache_config(const void* func, dev::CacheConfig config) {
  if (Status s = check_current()) return s;
  if (func == nullptr) return set_error(dev::status::invalid_device_function);
  State& st = state();
  std::lock_guard lock(st.mu);
  FuncState& f = st.funcs[FuncKey{current_device(), func}];
  ++f.settings;
  f.cache_config = config;
  return dev::status::success;
}

std::vector<KernelRecord> kernel_records(int device) {
  std::vector<std::pair<const void*, FuncState>> funcs;
  {
    State& st = state();
    std::lock_guard lock(st.mu);
    for (const auto& [key, f] : st.funcs) {
      if (key.device == device) funcs.emplace_back(key.func, f);
    }
  }
  std::vector<KernelRecord> out;
  for (const auto& [func, f] : funcs) {
    out.push_back(KernelRecord{ptx::kernel_name(func), f.max_dynamic_smem, f.carveout, f.non_portable_cluster,
                               f.cache_config, f.settings, f.launches, f.last_launch});
  }
  return out;
}

Status func_get_attributes(dev::FuncAttributes* attributes, const void* func) {
  if (Status s = check_current()) return s;
  if (func == nullptr) return set_error(dev::status::invalid_device_function);
  State& st = state();
  std::lock_guard lock(st.mu);
  const FuncState& f = st.funcs[FuncKey{current_device(), func}];
  *attributes = dev::FuncAttributes{};
  attributes->max_threads_per_block = 1024;
  attributes->max_dynamic_shared_size_bytes = f.max_dynamic_smem;
  attributes->preferred_shmem_carveout = f.carveout;
  return dev::status::success;
}

Status launch(const dev::LaunchConfig& c, const void* func, void** args, std::function<void()> body) {
  if (Status s = check_current()) return s;
  const int device = current_device();
  std::shared_ptr<EmuStream> obj;
  if (!find_stream(c.stream, &obj)) return set_error(dev::status::invalid_resource_handle);
  if (obj && obj->device() != current_device()) return set_error(dev::status::invalid_resource_handle);
  {
    State& st = state();
    std::lock_guard lock(st.mu);
    const dev::DeviceProps& p = st.devices[current_device()].props;
    FuncState& f = st.funcs[FuncKey{current_device(), func}];
    const dev::Dim3 &g = c.grid, &b = c.block;
    if (b.x == 0 || b.y == 0 || b.z == 0 || b.x > static_cast<uint32_t>(p.max_threads_dim[0]) ||
        b.y > static_cast<uint32_t>(p.max_threads_dim[1]) || b.z > static_cast<uint32_t>(p.max_threads_dim[2]) ||
        b.count() > static_cast<uint64_t>(p.max_threads_per_block)) {
      return set_error(dev::status::invalid_configuration);
    }
    if (g.x == 0 || g.y == 0 || g.z == 0 || g.x > static_cast<uint32_t>(p.max_grid_size[0]) ||
        g.y > static_cast<uint32_t>(p.max_grid_size[1]) || g.z > static_cast<uint32_t>(p.max_grid_size[2])) {
      return set_error(dev::status::invalid_configuration);
    }
    if (c.images != nullptr) {
      const KernelImage* image = choose_image(c.images, p.major, p.minor);
      if (image == nullptr) return set_error(dev::status::no_kernel_image);
      if (exec_mode() == ExecMode::ptx) {
        body = ptx_kernel(*image, func, args, c, device, jitter_seed().value_or(0) ^ st.devices[device].launches);
      } else if (c.twin_target != nullptr && image->ptx_target != c.twin_target) {
        body = [] {};
      }
    }
    if (c.dynamic_smem > static_cast<size_t>(f.max_dynamic_smem)) return set_error(dev::status::invalid_value);
    const dev::Dim3 cl = c.cluster.value_or(dev::Dim3{});
    if (cl.count() > 1) {
      const uint64_t max_cluster = f.non_portable_cluster ? 16 : 8;
      if (p.major < 9) return set_error(dev::status::invalid_configuration);
      if (cl.x == 0 || cl.y == 0 || cl.z == 0 || cl.count() > max_cluster || g.x % cl.x || g.y % cl.y ||
          g.z % cl.z) {
        return set_error(dev::status::invalid_configuration);
      }
    }
    ++f.launches;
    f.last_launch = c;
    // The faulting kernel runs nothing and leaves the device faulted; kernels
    // queued before the fault that reach their stream after it do not run.
    if (launch_faults(st, device)) {
      body = [device] { set_faulted(device); };
    } else {
      const double delay_ms = launch_delayed(st, device) ? st.devices[device].delay_ms : 0;
      body = [device, delay_ms, kernel = std::move(body)] {
        if (!faulted(device)) kernel();
        if (delay_ms != 0) advance_clock(device, delay_ms);
      };
    }
  }
  if (!obj) {
    drain_device(current_device());
    body();
    return dev::status::success;
  }
  obj->enqueue(std::move(body));
  return dev::status::success;
}

}  // namespace norvel::emu
