// What the tuning switches leave on the device's kernels: the cache
// preference and carve-out of the search kernels (set once per device and
// kernel), and the fusion kernel SMEM_NOISE picks. Their CTest cases run the
// process with the switches set and unset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "gemm/search_switches.hpp"
#include "host/switches.hpp"
#include "include/norvelkernel.h"
#include "kernel_records.hpp"
#include "search_cases.hpp"
#include "variant_context.hpp"

namespace kernel_gemm_test {
namespace {

using norvel::emu::KernelRecord;

// The search kernels that this process's path launches on a variant's GPU,
// and the dynamic shared memory each asks for.
struct SearchKernel {
  const char* name;
  int smem;
  bool cache_config;  // FUNC_CACHE_CONFIG consulted
};

std::vector<SearchKernel> search_kernels(const Variant& v) {
  if (!v.hopper) return {{"gemm_g", 91648, true}};
  if (expected_path() == Path::fused) return {{"gemm_hopper_tma_bound_g", 197632, false}};
  return {{"gemm_gmma_cta_g", 100096, true}};
}

// The launched instances of the kernel on the device.
std::vector<KernelRecord> launched(int device, const char* name) {
  std::vector<KernelRecord> out;
  for (const KernelRecord& r : kernel_records(device, name)) {
    if (r.launches > 0) out.push_back(r);
  }
  return out;
}

// Searches on each variant's GPU, twice, then on a second Hopper GPU: every
// search kernel launched has the switches' settings, made at its first
// launch on that device and not again.
TEST(TuningSwitches, CachePreferenceAndCarveoutReachEachSearchKernelOncePerDevice) {
  const std::optional<norvel::dev::CacheConfig> preference = norvel::gemm::NORVEL_VARIANT_NS::cache_preference();
  const int carveout = norvel::env_set("SHMEM_CARVEOUT") ? 100 : -1;
  const Attempt at = make_attempt(128, 256, 2048, 12);
  std::vector<Variant> variants(std::begin(kVariants), std::end(kVariants));
  variants.push_back(kHopperTwoSms);
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    Context c(v, at);
    mine(c, at, norvel::U256::max());
    for (const SearchKernel& k : search_kernels(v)) {
      SCOPED_TRACE(k.name);
      const std::vector<KernelRecord> first = launched(v.device, k.name);
      ASSERT_FALSE(first.empty());
      mine(c, at, norvel::U256::max());
      const std::vector<KernelRecord> second = launched(v.device, k.name);
      ASSERT_EQ(second.size(), first.size());
      for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(second[i].max_dynamic_smem, k.smem);
        EXPECT_EQ(second[i].carveout, carveout);
        EXPECT_EQ(second[i].cache_config, k.cache_config ? preference : std::nullopt);
        EXPECT_EQ(second[i].non_portable_cluster, v.hopper && expected_path() == Path::fused);
        EXPECT_GT(first[i].settings, 0u);
        EXPECT_EQ(second[i].settings, first[i].settings) << "settings made again";
        EXPECT_GT(second[i].launches, first[i].launches);
      }
    }
  }
}

// K = 2048: SMEM_NOISE on launches the shared-row fusion kernel only, off
// the 8-column kernel only.
TEST(TuningSwitches, SmemNoisePicksTheFusionKernel) {
  const bool smem = norvel::kernel::smem_noise_on();
  const Attempt at = make_attempt(128, 256, 2048, 13);
  const norvel::Witness& w = at.witness;
  Context c(kVariants[0], at);
  std::vector<int8_t> a(w.a_noised.size()), b(w.b_noised.size());
  ASSERT_EQ(zq_gen_noised(c.get(), w.a_plain.data(), w.b_plain.data(), w.jackpot_key.data(), w.seed_b.data(),
                          a.data(), b.data()),
            0);
  EXPECT_EQ(a, w.a_noised);
  EXPECT_EQ(b, w.b_noised);
  const int device = kVariants[0].device;
  EXPECT_EQ(launched(device, "fuse_noise_smem_kernel8_k2048").empty(), !smem);
  EXPECT_EQ(launched(device, "fuse_noise_kernel8_k2048").empty(), smem);
}

}  // namespace
}  // namespace kernel_gemm_test
