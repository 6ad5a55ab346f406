#include "main/startup.hpp"

#include <memory>

#include "gpu/cuda_queries.hpp"
#include "main/autotune.hpp"
#include "main/dev_mode.hpp"
#include "main/layout.hpp"
#include "main/run_multi.hpp"
#include "main/settings.hpp"
#include "main/shape_profile.hpp"
#include "main/startup_retry.hpp"
#include "pool/pool_stream.hpp"
#include "base/env.hpp"
#include "base/output.hpp"

namespace norvel {

asio::awaitable<Result<void>> run_product(ProductFlags flags, asio::io_context& runtime) {
  eprint(banner_text(flags, pool::tls_enabled()));
  zk_pow::MiningConfiguration config = build_config(flags.k);
  Result<Job> job = dummy_job(flags.k);
  if (!env_set("DUMMY_JOB")) job = co_await first_job(flags, StartupPool::real());
  if (!job.ok()) co_return std::move(job).error();
  const uint64_t salt = client_salt();

  ChosenShape shape;
  if (flags.manual_m != 0 && flags.manual_n != 0) {
    // The kernel library takes only whole blocks of 128 rows of A and 256 of B.
    if (flags.manual_m % 128 != 0 || flags.manual_n % 256 != 0 || flags.manual_m > INT32_MAX ||
        flags.manual_n > INT32_MAX)
      co_return Error::fmt("NORVEL_M={} NORVEL_N={}: M must be a multiple of 128 and N a multiple of 256",
                           flags.manual_m, flags.manual_n);
    shape = {flags.manual_m, flags.manual_n, "manual NORVEL_M/N"};
  } else if (autotune_requested() && flags.gpus.size() == 1) {
    Result<AutotuneShape> tuned = autotune_shape(flags.gpus.front(), flags.k, *job, salt);
    if (!tuned.ok()) co_return std::move(tuned).error();
    shape = {tuned->m, tuned->n, "opt-in auto-tune"};
  } else {
    shape = static_shape_profile(flags.gpus, flags.k);
  }
  eprintf("  profile : {} ({}x{})\n", shape.name, shape.m, shape.n);

  Result<Layout> layout = Layout::create(config, shape.m, shape.n);
  if (!layout.ok()) co_return std::move(layout).error();
  auto shared_layout = std::make_shared<const Layout>(std::move(*layout));
  auto login = std::make_shared<const std::string>(fmt::format("{}.{}", flags.wallet, flags.worker));
  RunSettings settings = read_run_settings();
  eprintf("  status  : {}... (press Ctrl+C to stop)\n\n",
          settings.no_submit ? "measuring raw hashrate, no submit" : "mining");

  RunMultiArgs args;
  args.devices = flags.gpus;
  args.host = flags.pool_host;
  args.port = flags.pool_port;
  args.job = std::move(*job);
  args.credentials = std::make_pair(flags.wallet, flags.worker);
  args.login = login;
  args.layout = shared_layout;
  args.salt = salt;
  args.m = shape.m;
  args.n = shape.n;
  args.k = flags.k;
  args.max_shares = 0;
  args.refetch_every = settings.refetch_every;
  args.interval = settings.interval;
  args.no_submit = settings.no_submit;
  args.log_hits = false;
  args.full_ab = false;
  args.pool_mode = true;
  co_return co_await run_multi(std::move(args), runtime);
}

asio::awaitable<Result<void>> main_body(std::vector<std::string> args, asio::io_context& runtime) {
  if (std::string bad = gpu::emulation_error(); !bad.empty())
    co_return Error(bad).context("NORVEL_EMULATED_GPUS does not describe emulated GPUs");
  if (!is_pool_mode(args)) co_return co_await run_developer(std::move(args), runtime);
  Result<std::optional<ProductFlags>> flags = parse_product_flags(args);
  if (!flags.ok()) co_return std::move(flags).error();
  if (!flags->has_value()) co_return Result<void>();
  co_return co_await run_product(std::move(**flags), runtime);
}

}  // namespace norvel
