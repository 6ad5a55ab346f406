#include "main/worker.hpp"

#include <algorithm>

#include "gpu/gpu_miner.hpp"
#include "main/attempt_failures.hpp"
#include "main/layout.hpp"
#include "main/thread_boundary.hpp"
#include "base/output.hpp"

namespace norvel {

namespace {

std::array<uint8_t, 32> target_bytes(const Job& job) { return job.scaled_target.to_le_bytes(); }

// Prepares the job on the device; its plain A is read back once, and only
// for a worker whose hits become shares.
Result<MatrixPtr> prepare_resident(gpu::GpuMiner& miner, const Job& job, uint64_t seed, bool shares) {
  if (Result<void> r = miner.prepare_a(job.job_key, target_bytes(job), seed); !r.ok()) return std::move(r).error();
  if (!shares) return MatrixPtr();
  Result<std::vector<int8_t>> a = miner.get_plain_a();
  if (!a.ok()) return std::move(a).error();
  return std::make_shared<const std::vector<int8_t>>(std::move(*a));
}

// Admits and queues one hit; never waits. Fails when the full mode's
// read-back of the attempt's matrices fails.
Result<void> admit(WorkerArgs& w, uint64_t bound, gpu::GpuMiner& miner, const MatrixPtr& resident_a,
                   const JobPtr& job, uint64_t attempt, uint64_t b_seed, uint64_t epoch, gpu::Tile tile) {
  ShareCounters& c = *w.counters;
  if (!admit_share(c.pending, bound)) {
    c.dropped.fetch_add(1);
    return {};
  }
  SubmitMsg share;
  if (w.full_ab) {
    auto plain = miner.get_plain();
    if (!plain.ok()) {
      c.pending.fetch_sub(1);
      return std::move(plain).error();
    }
    auto& [a, b] = *plain;
    share.a_plain = std::make_shared<const std::vector<int8_t>>(std::move(a));
    share.b_plain = std::move(b);
  } else {
    NORVEL_INVARIANT(resident_a != nullptr, "resident A must be cached after prepare_a");
    share.a_plain = resident_a;
  }
  share.job = job;
  share.worker = w.index;
  share.attempt = attempt;
  share.b_seed = b_seed;
  share.epoch = epoch;
  share.row_tile = tile.first;
  share.col_tile = tile.second;
  switch (w.sender.try_send(share)) {
    case OfferResult::taken:
      break;
    case OfferResult::full:
      c.pending.fetch_sub(1);
      c.dropped.fetch_add(1);
      break;
    case OfferResult::closed:
      c.pending.fetch_sub(1);
      w.stop->store(true);
      break;
  }
  return {};
}

}  // namespace

Result<void> worker_mine(WorkerArgs& w) {
  bool arrived = false;
  // However the start ends, the barrier must not stay closed on our account.
  struct Leave {
    StartBarrier* barrier;
    bool* arrived;
    ~Leave() {
      if (!*arrived && barrier) barrier->arrive_and_drop();
    }
  } leave{w.barrier, &arrived};

  Result<gpu::GpuMiner> created = gpu::GpuMiner::create(w.device, w.m, w.n, w.k, *w.layout);
  if (!created.ok()) return std::move(created).error();
  gpu::GpuMiner miner = std::move(*created);

  JobPtr job = w.slot->current();
  std::array<uint8_t, 32> key = job->job_key;
  const uint64_t seed = worker_seed(w.salt, w.index);
  uint64_t attempt = 0, epoch = 0;
  AttemptFailures failures;
  // Resident mode: the device holds the job's A and B only after a prepare
  // that succeeded; a failed prepare or attempt leaves them unknown.
  MatrixPtr resident_a;
  const bool shares = !w.no_submit && w.sender;
  bool prepared = w.full_ab;
  auto prepare = [&]() -> Result<void> {
    Result<MatrixPtr> a = prepare_resident(miner, *job, seed, shares);
    if (!a.ok()) return std::move(a).error();
    resident_a = std::move(*a);
    epoch = attempt;
    prepared = true;
    return {};
  };
  if (!prepared) {
    if (Result<void> r = prepare(); !r.ok()) failures.failed(w.index, w.device, r.error());
  }

  w.barrier->arrive_and_wait();
  arrived = true;

  const uint64_t b_seed = b_seed_of(seed);
  const uint64_t bound = std::max<uint64_t>(w.cap, 1);
  ShareCounters& c = *w.counters;
  while (!w.stop->load()) {
    if (JobPtr fresh = w.slot->if_changed(key)) {
      job = std::move(fresh);
      key = job->job_key;
      prepared = w.full_ab;
    }
    if (!prepared) {
      if (Result<void> r = prepare(); !r.ok()) {
        if (failures.failed(w.index, w.device, r.error())) return AttemptFailures::gave_up();
        continue;
      }
    }
    Result<std::optional<gpu::Tile>> tile =
        w.full_ab ? miner.mine_full(key, seed + 2 * attempt, seed + 2 * attempt + 1, target_bytes(*job))
                  : miner.mine_full_bonly(attempt);
    Result<void> kept;
    if (!tile.ok()) {
      kept = std::move(tile).error();
    } else if (*tile) {
      c.hits.fetch_add(1);
      if (w.no_submit) {
        if (w.log_hits && !w.pool_mode)
          eprintf("[w{} gpu{} #{}] tile=({},{}) hit (no submit)\n", w.index, w.device, attempt, (*tile)->first,
                  (*tile)->second);
      } else if (w.sender) {
        kept = admit(w, bound, miner, resident_a, job, attempt, b_seed, epoch, **tile);
      }
    }
    // A failed attempt is not counted, and the device's B is no longer known.
    if (!kept.ok()) {
      prepared = w.full_ab;
      if (failures.failed(w.index, w.device, kept.error())) return AttemptFailures::gave_up();
      continue;
    }
    failures.succeeded();
    ++attempt;
    c.attempts[w.index].fetch_add(1);
  }
  return {};
}

namespace {

void fail_run(const WorkerArgs& w) {
  if (w.failed) w.failed->store(true);
  w.stop->store(true);
}

}  // namespace

void worker_thread(WorkerArgs args) {
  Result<void> r;
  const std::optional<ThreadFault> fault = catch_thread_fault([&] { r = worker_mine(args); });
  if (fault && fault->broken_invariant) {
    // It ends this worker only, unless no other is left mining.
    eprintf("[w{} gpu{}] {}\n", args.index, args.device, fault->message);
    if (args.unbroken && args.unbroken->fetch_sub(1) == 1) fail_run(args);
    return;
  }
  if (fault) r = Error(fault->message);
  if (r.ok()) return;
  eprintf("[w{} gpu{}] worker error: {}\n", args.index, args.device, r.error().chain());
  fail_run(args);
}

}  // namespace norvel
