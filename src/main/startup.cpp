#include "main/startup.hpp"

#include <chrono>
#include <memory>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "main/autotune.hpp"
#include "main/layout.hpp"
#include "main/run_multi.hpp"
#include "main/settings.hpp"
#include "main/shape_profile.hpp"
#include "pool/pool_stream.hpp"
#include "pool/requests.hpp"
#include "pool/transient.hpp"
#include "util/env.hpp"
#include "util/output.hpp"

namespace norvel {

StartupPool StartupPool::real() {
  StartupPool p;
  p.authorize = [](const std::string& host, uint16_t port, const std::string& wallet,
                   const std::string& worker) -> asio::awaitable<Result<void>> {
    co_return co_await pool::authorize(host, port, wallet, worker);
  };
  p.get_mining_info = [](const std::string& host, uint16_t port) -> asio::awaitable<Result<MiningInfo>> {
    co_return co_await pool::get_mining_info(host, port);
  };
  p.sleep_for = [](uint64_t seconds) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
    co_await timer.async_wait(asio::use_awaitable);
  };
  return p;
}

namespace {

// Prints the retry line and waits; false when the error is not transient.
asio::awaitable<bool> wait_out(const Error& e, pool::RetryDelay& delay, const StartupPool& pool) {
  if (!pool::is_transient(e)) co_return false;
  eprintf("  pool    : unreachable ({}); retrying in {}s...\n", e.messages().back(), delay.seconds());
  co_await pool.sleep_for(delay.seconds());
  delay.advance();
  co_return true;
}

}  // namespace

asio::awaitable<Result<Job>> first_job(const ProductFlags& flags, const StartupPool& pool) {
  pool::RetryDelay delay;
  while (true) {
    Result<void> auth = co_await pool.authorize(flags.pool_host, flags.pool_port, flags.wallet, flags.worker);
    if (auth.ok()) break;
    if (!co_await wait_out(auth.error(), delay, pool))
      co_return std::move(auth).error().context(fmt::format("pool rejected wallet '{}'", short_wallet(flags.wallet)));
  }
  while (true) {
    Result<MiningInfo> info = co_await pool.get_mining_info(flags.pool_host, flags.pool_port);
    if (info.ok()) co_return setup_job(std::move(*info), flags.k);
    if (!co_await wait_out(info.error(), delay, pool))
      co_return std::move(info).error().context("could not reach the pool");
  }
}

std::string banner_text(const ProductFlags& flags, bool tls) {
  std::string ids;
  for (size_t i = 0; i < flags.gpus.size(); ++i) ids += fmt::format("{}#{}", i ? " " : "", flags.gpus[i]);
  return fmt::format(
      "Norvel GPU miner\n  GPUs    : {} ({})\n  pool    : {}:{}{}\n  wallet  : {}\n  worker  : {}\n", flags.gpus.size(),
      ids, flags.pool_host, flags.pool_port, tls ? " (TLS)" : "", short_wallet(flags.wallet), flags.worker);
}

asio::awaitable<Result<void>> run_product(ProductFlags flags, asio::io_context& runtime) {
  eprint(banner_text(flags, pool::tls_enabled()));
  zk_pow::MiningConfiguration config = build_config(flags.k);
  Result<Job> job = dummy_job(flags.k);
  if (!env_set("DUMMY_JOB")) job = co_await first_job(flags, StartupPool::real());
  if (!job.ok()) co_return std::move(job).error();
  const uint64_t salt = client_salt();

  ChosenShape shape;
  if (flags.manual_m != 0 && flags.manual_n != 0) {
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
  if (!is_pool_mode(args)) co_return Error("developer mode is not available in this build; run with --wallet <address>");
  Result<std::optional<ProductFlags>> flags = parse_product_flags(args);
  if (!flags.ok()) co_return std::move(flags).error();
  if (!flags->has_value()) co_return Result<void>();
  co_return co_await run_product(std::move(**flags), runtime);
}

}  // namespace norvel
