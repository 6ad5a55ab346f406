/*
 * Runs developer mode. It reads settings, rejects unusable shapes and builds the layout. Two or
 * more GPUs without a host-witness switch go to run_multi with the worker "anonymous". Otherwise
 * one miner is created (none for the CPU), the first job is fetched or faked, and the dev checks
 * run, followed either by the benchmark or by DevLoop. DevLoop repeats attempts, lets
 * AttemptFailures judge GPU errors, submits each hit as a base64 plain proof and refetches the job
 * every REFETCH_EVERY successful attempts, preparing the resident job again after each refetch or
 * failure.
 */
#include "main/dev_mode.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include "include/norvelkernel.h"
#include "main/attempt_failures.hpp"
#include "main/dev_attempt.hpp"
#include "main/dev_bench.hpp"
#include "main/dev_checks.hpp"
#include "main/dev_settings.hpp"
#include "main/job.hpp"
#include "main/layout.hpp"
#include "main/product_flags.hpp"
#include "main/proof_assembly.hpp"
#include "main/run_multi.hpp"
#include "main/settings.hpp"
#include "main/submitter.hpp"
#include "pool/requests.hpp"
#include "base/env.hpp"
#include "base/output.hpp"

namespace norvel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDevWorker = "anonymous";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

asio::awaitable<Result<Job>> fetch_job(const DevSettings& s) {
  Result<MiningInfo> info = co_await pool::get_mining_info(s.host, s.port);
  // The error is tagged with the request name, so its printout says which call failed.
  if (!info.ok()) co_return std::move(info).error().context("getMiningInfo");
  co_return setup_job(std::move(*info), s.k);
}

asio::awaitable<Result<Job>> first_dev_job(const DevSettings& s) {
  if (s.dummy_job) co_return dummy_job(s.k);
  co_return co_await fetch_job(s);
}

asio::awaitable<Result<void>> hand_over(const DevSettings& s, std::vector<int32_t> devices, Layout layout,
                                        uint64_t salt, asio::io_context& runtime) {
  // The first job is fetched here, before the multi-GPU driver takes over, so a pool that cannot
  // be reached fails the run at once.
  Result<Job> job = co_await first_dev_job(s);
  if (!job.ok()) co_return std::move(job).error();
  eprintf("[norvel-gpu-miner] {} GPU workers -> pool {}:{}\n", devices.size(), s.host, s.port);
  RunMultiArgs args;
  args.devices = std::move(devices);
  args.host = s.host;
  args.port = s.port;
  args.job = std::move(*job);
  args.login = std::make_shared<const std::string>(kDevWorker);
  args.layout = std::make_shared<const Layout>(std::move(layout));
  args.salt = salt;
  args.m = s.m;
  args.n = s.n;
  args.k = s.k;
  args.max_shares = s.max_shares;
  args.refetch_every = s.refetch_every;
  args.interval = s.interval;
  args.no_submit = s.no_submit;
  args.log_hits = s.log_hits;
  args.full_ab = s.full_ab;
  args.pool_mode = false;
  co_return co_await run_multi(std::move(args), runtime);
}

// What an attempt found: its tile, none without a hit, and the plain
// matrices when the hit is to be submitted.
struct DevHit {
  std::optional<gpu::Tile> tile;
  std::vector<int8_t> a, b;
};

// The single-device loop; returns only at the share limit or on an error.
class DevLoop {
 public:
  // seed is the client salt from run_developer. It is the A seed in resident mode and the seed
  // base in full mode.
  DevLoop(const DevSettings& s, DevRig& rig, Job job, uint64_t seed, int32_t device)
      : s_(s), rig_(rig), job_(std::move(job)), seed_(seed), device_(device), submit_(pool_submit()),
        login_(std::make_shared<const std::string>(kDevWorker)) {}

  // A failed GPU call is not an attempt and goes to the rule for failing
  // GPUs; a share that cannot be encoded or delivered ends the run at once.
  asio::awaitable<Result<void>> run() {
    // The first preparation is set-up: it stays out of the rates.
    Result<void> prepared = prepare();
    start_ = window_start_ = Clock::now();
    while (true) {
      // The attempt number is taken before the attempt, and attempts_ grows only after a success,
      // so a failed attempt's number is reused.
      const uint64_t n = attempts_;
      Result<DevHit> found = DevHit();
      if (prepared.ok())
        found = search(n);
      else
        found = std::move(prepared).error();
      if (!found.ok()) {
        // When AttemptFailures decides the device has failed too often, the run ends with its
        // give-up error.
        if (failures_.failed(0, device_, found.error())) co_return AttemptFailures::gave_up();
        // The device's B is no longer known.
        prepared = prepare();
        continue;
      }
      failures_.succeeded();
      if (const std::optional<gpu::Tile> tile = found->tile) {
        ++hits_;
        if (s_.no_submit) {
          if (s_.log_hits)
            eprintf("[attempt#{}] tile=({},{}) hit, not submitted | hits={}\n", n, tile->first, tile->second, hits_);
        } else {
          Result<bool> done = co_await submit(n, *tile, *found);
          if (!done.ok()) co_return std::move(done).error();
          // true from submit means the share limit is reached, which ends the run successfully.
          if (*done) co_return Result<void>();
        }
      }
      ++attempts_;
      // Hashrate lines are printed only without submission, because each submit prints its own
      // rate line.
      if (s_.no_submit) hashrate_line();
      // With REFETCH_EVERY 4, a refetch follows attempts 4, 8, 12 and so on, and prepare runs only
      // when the refetch succeeded.
      if (s_.refetch_every != 0 && attempts_ % s_.refetch_every == 0 && co_await refetch()) prepared = prepare();
    }
  }

 private:
  // The resident job on the device: A and B regenerated, B's rewrites undone.
  Result<void> prepare() {
    // Only the resident mode keeps per-job state on the device.
    if (rig_.mode != DevMode::resident) return {};
    return rig_.miner->prepare_a(job_.job_key, job_.scaled_target.to_le_bytes(), seed_);
  }

  // Attempt n's GPU calls or host search; its matrices are read back only
  // for a hit that is submitted.
  Result<DevHit> search(uint64_t n) {
    Result<std::optional<gpu::Tile>> found = std::optional<gpu::Tile>();
    std::optional<Witness> w;
    if (rig_.mode == DevMode::resident) {
      // B seed 2n + 11 gives 11 for the first attempt, the same seed that validate_bonly and the
      // benchmark use.
      found = rig_.miner->mine_full_bonly(2 * n + 11);
    } else if (rig_.mode == DevMode::full) {
      // Example: attempt 2 uses seeds salt + 4 and salt + 5, so consecutive attempts never share a
      // seed.
      found = rig_.miner->mine_full(job_.job_key, seed_ + 2 * n, seed_ + 2 * n + 1, job_.scaled_target.to_le_bytes());
    } else {
      w = dev_witness(rig_, job_, host_noised(rig_.mode));
      found = host_search(rig_, *w, job_);
    }
    if (!found.ok()) return std::move(found).error();
    DevHit hit{*found, {}, {}};
    // Matrices are read back only for a hit that will be submitted.
    if (!hit.tile || s_.no_submit) return hit;
    if (w) {
      hit.a = std::move(w->a_plain);
      hit.b = std::move(w->b_plain);
    } else {
      auto plain = rig_.miner->get_plain();
      if (!plain.ok()) return std::move(plain).error();
      std::tie(hit.a, hit.b) = std::move(*plain);
    }
    return hit;
  }

  // True once the share limit is reached.
  asio::awaitable<Result<bool>> submit(uint64_t n, gpu::Tile tile, const DevHit& hit) {
    // The proof is built from the plain matrices and the hit tile, then encoded as base64.
    Result<std::string> proof = plain_proof_to_base64(
        build_proof(hit.a, hit.b, job_, *rig_.layout, tile.first, tile.second, s_.m, s_.n, s_.k));
    if (!proof.ok()) co_return std::move(proof).error();
    SubmitRequest request{s_.host, s_.port, login_, std::move(*proof), job_.header_text, job_.target_text};
    Result<pool::SubmitVerdict> answer = co_await submit_(request);
    if (!answer.ok()) co_return printable(std::move(answer).error()).context("submitPlainProof");
    ++submitted_;
    if (answer->accepted) ++accepted_;
    const double secs = seconds_since(start_);
    eprintf("[attempt#{}] tile=({},{}) submit -> {} | accepted={} submitted={} ({:.1f}/min)\n", n, tile.first,
            tile.second, debug_quoted(answer->text), accepted_, submitted_,
            static_cast<double>(accepted_) * 60 / std::max(secs, 1e-9));
    // A max_shares of 0 never stops the run.
    if (s_.max_shares == 0 || accepted_ < s_.max_shares) co_return false;
    eprintf("[norvel-gpu-miner] done: {} accepted / {} submitted in {:.0f}s\n", accepted_, submitted_, secs);
    co_return true;
  }

  void hashrate_line() {
    const double w = seconds_since(window_start_);
    // Not a number waits the least, as in the driver.
    const double least = s_.interval >= 0.1 ? s_.interval : 0.1;
    // Returns until the window is at least the interval long. An interval below 0.1 s, or one that
    // is NaN, fails the comparison above and falls back to 0.1.
    if (!(w >= least)) return;
    const double ops = static_cast<double>(s_.m * s_.n) * static_cast<double>(s_.k);
    const double window_attempts = static_cast<double>(attempts_ - window_attempts_);
    // Window TH/s is ops per attempt times the attempts in this window, divided by the window's
    // seconds and by 1e12.
    const double window = ops * window_attempts / w / 1e12;
    const double total = ops * static_cast<double>(attempts_) / std::max(seconds_since(start_), 1e-9) / 1e12;
    eprintf("[hashrate] attempts={} hits={} window={:.1f} TH/s total={:.1f} TH/s ({:.1f} att/s)\n", attempts_, hits_,
            window, total, window_attempts / w);
    window_start_ = Clock::now();
    window_attempts_ = attempts_;
  }

  // A failed fetch keeps the current job, silently. After a successful one,
  // changed or not, the resident job is prepared again, which undoes B's
  // rewrites.
  asio::awaitable<bool> refetch() {
    Result<Job> fresh = co_await fetch_job(s_);
    if (!fresh.ok()) co_return false;
    // The new job replaces the old one after every successful fetch; a changed previous-block hash
    // only adds the log line.
    if (fresh->prev_block_hash != job_.prev_block_hash) eprint("[norvel-gpu-miner] new job (tip advanced)\n");
    job_ = std::move(*fresh);
    co_return true;
  }

  const DevSettings& s_;
  DevRig& rig_;
  Job job_;
  const uint64_t seed_;
  const int32_t device_;
  SubmitFn submit_;
  std::shared_ptr<const std::string> login_;
  uint64_t attempts_ = 0, hits_ = 0, submitted_ = 0, accepted_ = 0, window_attempts_ = 0;
  Clock::time_point start_, window_start_;
  AttemptFailures failures_;
};

}  // namespace

asio::awaitable<Result<void>> run_developer(std::vector<std::string> args, asio::io_context& runtime) {
  const DevSettings s = read_dev_settings(args);
  // Refused before any device work: the library and the layout take only
  // whole blocks.
  if (auto bad = dev_shape_error(s, !s.use_cpu)) co_return Error(*bad);
  Result<Layout> layout = Layout::create(build_config(s.k), s.m, s.n);
  if (!layout.ok()) co_return std::move(layout).error();
  const uint64_t salt = client_salt();
  std::vector<int32_t> devices = select_devices(s.use_cpu);
  if (hands_over(s, devices.size()))
    co_return co_await hand_over(s, std::move(devices), std::move(*layout), salt, runtime);

  const DevMode mode = choose_mode(s);
  std::optional<gpu::GpuMiner> miner;
  if (mode != DevMode::cpu) {
    Result<gpu::GpuMiner> created = gpu::GpuMiner::create(devices.front(), s.m, s.n, s.k, *layout);
    if (!created.ok()) co_return std::move(created).error();
    miner.emplace(std::move(*created));
  }
  eprintf("[norvel-gpu-miner] {} -> pool {}:{}\n", mode_text(mode), s.host, s.port);
  Result<Job> job = co_await first_dev_job(s);
  if (!job.ok()) co_return std::move(job).error();
  // The printed bound factor is the number of column offsets times row offsets times K; for
  // example, 4, 4 and 2048 print target*32768.
  eprintf("[norvel-gpu-miner] job target={} bound=target*{} tiles={}x{}\n", printable(job->target_text),
          layout->col_offsets.size() * layout->row_offsets.size() * s.k, layout->n_row_tiles, layout->n_col_tiles);

  // rig points into the local miner and layout, which outlive it in this frame.
  DevRig rig{mode, miner ? &*miner : nullptr, &*layout, s.m, s.n, s.k, s.full_ab, os_seeded_random()};
  if (auto checked = run_dev_checks(rig, *job); !checked.ok()) co_return checked;
  // When BENCH is set, its value is the attempt count (50 by default), and the benchmark ends the
  // run without mining.
  if (env_set("BENCH")) co_return run_bench(rig, *job, env_unsigned("BENCH", 50));
  DevLoop loop(s, rig, std::move(*job), salt, devices.front());
  co_return co_await loop.run();
}

}  // namespace norvel
