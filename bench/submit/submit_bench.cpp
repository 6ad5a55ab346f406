// Proof assembly per share for the largest static profiles: the replay of
// B's rewrites, the tree of B, both openings and the Base64 text, on one
// core and on all; and the first share of a job, which also rebuilds B and
// the tree of A.
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include "main/b_rebuild.hpp"
#include "main/job.hpp"
#include "main/layout.hpp"
#include "main/share_prover.hpp"

namespace norvel {
namespace {

constexpr uint64_t K = 2048;

struct Setup {
  uint64_t m, n;
  std::shared_ptr<const Job> job;
  std::shared_ptr<const Layout> layout;
  MatrixPtr a;

  Setup(uint64_t m_, uint64_t n_) : m(m_), n(n_) {
    job = std::make_shared<const Job>(dummy_job(K));
    layout = std::make_shared<const Layout>(*Layout::create(job->config, m, n));
    auto plain = std::make_shared<std::vector<int8_t>>(m * K);
    generate_matrix(*plain, 42);
    a = plain;
  }
  SubmitMsg share(uint64_t attempt, std::shared_ptr<const Job> j) const {
    SubmitMsg s;
    s.a_plain = a;
    s.job = std::move(j);
    s.attempt = attempt;
    s.b_seed = 7;
    s.row_tile = layout->n_row_tiles / 2;
    s.col_tile = layout->n_col_tiles / 3;
    return s;
  }
};

Setup& setup(uint64_t m, uint64_t n) {
  static std::unique_ptr<Setup> s;
  if (!s || s->m != m || s->n != n) s = std::make_unique<Setup>(m, n);
  return *s;
}

size_t threads_arg(int64_t a) { return a == 0 ? std::thread::hardware_concurrency() : static_cast<size_t>(a); }

// A later share of the same worker and job: a few rewrites to replay, the
// tree of B built anew, A's tree reused.
void BM_ShareProof(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, threads_arg(state.range(2)));
  Setup& s = setup(static_cast<uint64_t>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  ShareProver prover(s.m, s.n, K, s.layout);
  uint64_t attempt = 100;
  benchmark::DoNotOptimize(prover.prove(s.share(attempt, s.job)));  // first share of the job: not timed
  for (auto _ : state) {
    attempt += 37;
    auto proof = prover.prove(s.share(attempt, s.job));
    benchmark::DoNotOptimize(proof);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.n * K));
}

// The first share of a new job: B generated and replayed, A's tree built.
void BM_FirstShareOfJob(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, threads_arg(state.range(2)));
  Setup& s = setup(static_cast<uint64_t>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  ShareProver prover(s.m, s.n, K, s.layout);
  uint8_t version = 0;
  for (auto _ : state) {
    Job next = *s.job;
    next.job_key[0] = ++version;  // a new job: both caches miss
    auto proof = prover.prove(s.share(5000, std::make_shared<const Job>(next)));
    benchmark::DoNotOptimize(proof);
  }
}

// The rebuild of B alone: the generator over N x K bytes.
void BM_GenerateB(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, threads_arg(state.range(2)));
  std::vector<int8_t> b(static_cast<size_t>(state.range(1)) * K);
  for (auto _ : state) {
    generate_matrix(b, 9);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

// Shapes (M, N) and thread counts (0 = every core).
void shapes(benchmark::internal::Benchmark* b) {
  for (auto [m, n] : {std::pair<int64_t, int64_t>{16384, 65536}, {8192, 524288}})
    for (int64_t t : {1, 0}) b->Args({m, n, t});
  b->ArgNames({"M", "N", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ShareProof)->Apply(shapes);
BENCHMARK(BM_FirstShareOfJob)->Apply(shapes)->Iterations(3);
BENCHMARK(BM_GenerateB)->Apply(shapes);

}  // namespace
}  // namespace norvel

BENCHMARK_MAIN();
