#include "gpu/device_info.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "gpu/cuda_queries.hpp"

extern char** environ;

namespace norvel::gpu {

namespace {

// Decodes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<ChildOutput> run_child(const std::vector<std::string>& argv) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // Standard error is captured too, and discarded, so it never reaches ours.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    return std::nullopt;
  }
  ChildOutput result;
  char buf[4096];
  while (true) {
    ssize_t got = read(out_pipe[0], buf, sizeof buf);
    if (got > 0) {
      result.standard_output.append(buf, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(out_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::optional<std::string> smi_device_name(int32_t device) {
  auto out = run_child({"nvidia-smi", "-i", std::to_string(device), "--query-gpu=name", "--format=csv,noheader"});
  if (!out || out->exit_status != 0) return std::nullopt;
  std::string text = lossy_utf8(out->standard_output);
  std::string_view name = trim(text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

DeviceInfo device_info(int32_t device) {
  DeviceInfo info;
  info.device = device;
  if (set_device(device)) {
    if (auto mem = mem_info()) {
      info.free_bytes = mem->free_bytes;
      info.total_bytes = mem->total_bytes;
    }
  }
  info.name = smi_device_name(device).value_or(fmt::format("CUDA device {}", device));
  info.cc_major = device_attribute(kAttrComputeCapabilityMajor, device).value_or(0);
  info.cc_minor = device_attribute(kAttrComputeCapabilityMinor, device).value_or(0);
  info.sm_count = device_attribute(kAttrMultiProcessorCount, device).value_or(0);
  return info;
}

}  // namespace norvel::gpu
