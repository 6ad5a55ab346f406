// The driver's tensor-map encoder, called by name from CuTe's TMA copies: on
// the emulated device the emulated encoder, whose descriptor the PTX
// executor reads; on a GPU the driver's own, found through the runtime.
#include <cuda.h>
#include <cuda_runtime_api.h>

#include <cstdint>

#include "device/device.hpp"
#include "emulated/ptx/tensor_map.hpp"

namespace {

// Checks the argument shape, copies the encoder's arguments into a ptx::TensorMap, validates it
// and only then writes the caller's descriptor. On any failure the descriptor is left untouched.
CUresult encode_emulated(CUtensorMap* tensor_map, CUtensorMapDataType data_type, cuuint32_t rank, void* address,
                         const cuuint64_t* dims, const cuuint64_t* strides, const cuuint32_t* box,
                         const cuuint32_t* element_strides, CUtensorMapInterleave interleave,
                         CUtensorMapSwizzle swizzle, CUtensorMapL2promotion l2_promotion,
                         CUtensorMapFloatOOBfill oob_fill) {
  namespace ptx = norvel::emu::ptx;
  // The emulated descriptor must fill exactly the caller's CUtensorMap, so that ptx::store writes
  // neither short of nor past the object.
  static_assert(sizeof(CUtensorMap) == ptx::kTensorMapBytes);
  // The descriptor must sit on a 64-byte boundary. A rank-1 map may pass null strides, because the
  // loop below reads no stride for it.
  if (tensor_map == nullptr || reinterpret_cast<std::uintptr_t>(tensor_map) % 64 != 0 || rank == 0 ||
      rank > ptx::kTensorMapMaxRank || dims == nullptr || box == nullptr || element_strides == nullptr ||
      (rank > 1 && strides == nullptr))
    return CUDA_ERROR_INVALID_VALUE;
  ptx::TensorMap map;
  map.data_type = uint32_t(data_type);
  map.rank = rank;
  map.address = reinterpret_cast<std::uintptr_t>(address);
  for (cuuint32_t i = 0; i < rank; ++i) {
    map.dims[i] = dims[i];
    map.box[i] = box[i];
    map.element_strides[i] = element_strides[i];
    // strides holds rank - 1 entries, as dimension 0 has no stride here: for rank 3 only
    // strides[0] and strides[1] are read.
    if (i + 1 < rank) map.strides[i] = strides[i];
  }
  map.interleave = uint32_t(interleave);
  map.swizzle = uint32_t(swizzle);
  map.l2_promotion = uint32_t(l2_promotion);
  map.oob_fill = uint32_t(oob_fill);
  // The validator's message is dropped; the caller only sees CUDA_ERROR_INVALID_VALUE.
  if (!ptx::validate(map).empty()) return CUDA_ERROR_INVALID_VALUE;
  ptx::store(map, tensor_map);
  return CUDA_SUCCESS;
}

}  // namespace

// Defined with C linkage under the driver's own name, so a call to cuTensorMapEncodeTiled by name
// binds to this function.
extern "C" CUresult CUDAAPI cuTensorMapEncodeTiled(CUtensorMap* tensorMap, CUtensorMapDataType tensorDataType,
                                                   cuuint32_t tensorRank, void* globalAddress,
                                                   const cuuint64_t* globalDim, const cuuint64_t* globalStrides,
                                                   const cuuint32_t* boxDim, const cuuint32_t* elementStrides,
                                                   CUtensorMapInterleave interleave, CUtensorMapSwizzle swizzle,
                                                   CUtensorMapL2promotion l2Promotion,
                                                   CUtensorMapFloatOOBfill oobFill) {
  // emulated() is settled once per process, so every call in a run takes the same branch.
  if (norvel::dev::emulated())
    return encode_emulated(tensorMap, tensorDataType, tensorRank, globalAddress, globalDim, globalStrides, boxDim,
                           elementStrides, interleave, swizzle, l2Promotion, oobFill);
  using Encode = decltype(&cuTensorMapEncodeTiled);
  // Resolved in a function-local static, so the lookup runs once per process. A failed lookup is
  // kept as null for every later call.
  static Encode const driver = [] {
    void* fn = nullptr;
    cudaDriverEntryPointQueryResult found{};
    // The entry point is taken only when both the runtime call and the query result report
    // success; anything else counts as not found.
    if (cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &fn, 12000, cudaEnableDefault, &found) !=
            cudaSuccess ||
        found != cudaDriverEntryPointSuccess)
      fn = nullptr;
    return reinterpret_cast<Encode>(fn);
  }();
  // An encoder the runtime cannot hand over is reported as unknown (999).
  if (driver == nullptr) return CUDA_ERROR_UNKNOWN;
  return driver(tensorMap, tensorDataType, tensorRank, globalAddress, globalDim, globalStrides, boxDim,
                elementStrides, interleave, swizzle, l2Promotion, oobFill);
}
