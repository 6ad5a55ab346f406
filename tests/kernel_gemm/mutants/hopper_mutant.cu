// A broken copy of the Hopper variant's search kernels for the mutation
// tests: the build puts its patched gemm/ header first on the include path,
// and this unit instantiates the kernels the searches launch, under the
// h100tma variant's names, for their sm_90a PTX.
#include "gemm/launch_hopper.cuh"

namespace norvel::gemm::NORVEL_VARIANT_NS {

void const* mutant_kernels[] = {reinterpret_cast<void const*>(hopper_tma_instance),
                                reinterpret_cast<void const*>(gemm_gmma_instance<true>),
                                reinterpret_cast<void const*>(gemm_gmma_instance<false>)};

}  // namespace norvel::gemm::NORVEL_VARIANT_NS
