// A broken copy of gemm_g for the mutation tests: the build puts its patched
// gemm/gemm_g.cuh first on the include path, and this unit instantiates the
// kernels the search launches, under the sm89 variant's names, for their PTX.
#include "gemm/launch_gemm.cuh"

namespace norvel::gemm::NORVEL_VARIANT_NS {

[[maybe_unused]] void const* const mutant_kernels[] = {reinterpret_cast<void const*>(gemm_g_instance<true, false>),
                                      reinterpret_cast<void const*>(gemm_g_instance<false, true>),
                                      reinterpret_cast<void const*>(gemm_g_instance<false, false>)};

}  // namespace norvel::gemm::NORVEL_VARIANT_NS
