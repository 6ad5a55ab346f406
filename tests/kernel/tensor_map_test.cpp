// The emulated tensor-map encoder (through the driver entry CuTe calls) and
// the tiled copy global -> shared that reads its descriptor.
#include <gtest/gtest.h>

#include <cuda.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "emulated/ptx/swizzle.hpp"
#include "emulated/ptx/tensor_map.hpp"

namespace {

using namespace norvel::emu::ptx;

struct Encode {
  CUtensorMapDataType type = CU_TENSOR_MAP_DATA_TYPE_UINT8;
  cuuint32_t rank = 2;
  std::uintptr_t address = 0x10000;
  cuuint64_t dims[2] = {1024, 300};
  cuuint64_t strides[1] = {1024};
  cuuint32_t box[2] = {128, 128};
  cuuint32_t element_strides[2] = {1, 1};
  CUtensorMapInterleave interleave = CU_TENSOR_MAP_INTERLEAVE_NONE;
  CUtensorMapSwizzle swizzle = CU_TENSOR_MAP_SWIZZLE_128B;
  CUtensorMapL2promotion l2 = CU_TENSOR_MAP_L2_PROMOTION_L2_128B;
  CUtensorMapFloatOOBfill oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE;

  CUresult run(CUtensorMap* out) const {
    return cuTensorMapEncodeTiled(out, type, rank, reinterpret_cast<void*>(address), dims, strides, box,
                                  element_strides, interleave, swizzle, l2, oob);
  }
};

TEST(TensorMapEncoder, KeepsEveryFieldInTheDescriptor) {
  CUtensorMap desc;
  Encode e;
  e.l2 = CU_TENSOR_MAP_L2_PROMOTION_L2_256B;
  ASSERT_EQ(e.run(&desc), CUDA_SUCCESS);
  const std::optional<TensorMap> map = load(&desc);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->data_type, 0u);
  EXPECT_EQ(map->rank, 2u);
  EXPECT_EQ(map->address, 0x10000u);
  EXPECT_EQ(map->dims[0], 1024u);
  EXPECT_EQ(map->dims[1], 300u);
  EXPECT_EQ(map->strides[0], 1024u);
  EXPECT_EQ(map->box[0], 128u);
  EXPECT_EQ(map->box[1], 128u);
  EXPECT_EQ(map->element_strides[1], 1u);
  EXPECT_EQ(map->interleave, 0u);
  EXPECT_EQ(map->swizzle, 3u);
  EXPECT_EQ(map->l2_promotion, 3u);
  EXPECT_EQ(map->oob_fill, 0u);
  EXPECT_EQ(box_bytes(*map), 128u * 128u);

  // Bytes no encoder wrote are no map.
  CUtensorMap zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_FALSE(load(&zero).has_value());
}

TEST(TensorMapEncoder, RefusesWhatTheDriverRefuses) {
  struct Case {
    const char* what;
    void (*change)(Encode&);
  } const cases[] = {
      {"address not 16-byte aligned", [](Encode& e) { e.address += 8; }},
      {"rank 0", [](Encode& e) { e.rank = 0; }},
      {"zero dimension", [](Encode& e) { e.dims[1] = 0; }},
      {"dimension above 2^32", [](Encode& e) { e.dims[0] = (cuuint64_t(1) << 32) + 1; }},
      {"stride not a multiple of 16", [](Encode& e) { e.strides[0] = 1000; }},
      {"stride of 2^40", [](Encode& e) { e.strides[0] = cuuint64_t(1) << 40; }},
      {"box of 0", [](Encode& e) { e.box[1] = 0; }},
      {"box of 257", [](Encode& e) { e.box[1] = 257; }},
      {"inner box not a multiple of 16 bytes", [](Encode& e) { e.box[0] = 24; }},
      {"inner box wider than the swizzle", [](Encode& e) { e.swizzle = CU_TENSOR_MAP_SWIZZLE_64B; }},
      {"element stride 9", [](Encode& e) { e.element_strides[1] = 9; }},
      {"NaN fill of an integer type", [](Encode& e) { e.oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA; }},
      {"interleave of rank 2", [](Encode& e) { e.interleave = CU_TENSOR_MAP_INTERLEAVE_16B; }},
  };
  for (const Case& c : cases) {
    Encode e;
    c.change(e);
    CUtensorMap desc;
    EXPECT_EQ(e.run(&desc), CUDA_ERROR_INVALID_VALUE) << c.what;
  }
  alignas(64) unsigned char storage[sizeof(CUtensorMap) + 64];
  EXPECT_EQ(Encode{}.run(reinterpret_cast<CUtensorMap*>(storage + 16)), CUDA_ERROR_INVALID_VALUE)
      << "descriptor not 64-byte aligned";
}

// A rows x cols byte matrix with distinct values, read as global memory.
struct Global {
  int rows, cols;
  std::vector<uint8_t> bytes;
  Global(int r, int c) : rows(r), cols(c), bytes(size_t(r) * c) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(1 + i % 251);
  }
  uint8_t at(int r, int c) const { return bytes[size_t(r) * cols + c]; }
  GlobalRead reader() const {
    return [this](uint64_t address, void* out, size_t n) {
      const uint64_t base = reinterpret_cast<std::uintptr_t>(bytes.data());
      if (address < base || address + n > base + bytes.size()) return false;
      std::memcpy(out, bytes.data() + (address - base), n);
      return true;
    };
  }
  TensorMap map(uint32_t box_cols, uint32_t box_rows, uint32_t swizzle) const {
    TensorMap m;
    m.rank = 2;
    m.address = reinterpret_cast<std::uintptr_t>(bytes.data());
    m.dims[0] = uint64_t(cols);
    m.dims[1] = uint64_t(rows);
    m.strides[0] = uint64_t(cols);
    m.box[0] = box_cols;
    m.box[1] = box_rows;
    m.element_strides[0] = m.element_strides[1] = 1;
    m.swizzle = swizzle;
    return m;
  }
};

TEST(TensorMapCopy, LandsTheBoxRowByRowWithZerosOutsideTheTensor) {
  const Global g(20, 48);
  const TensorMap map = g.map(32, 8, 0);
  struct Case {
    int32_t col, row;
  } const cases[] = {{0, 0}, {16, 12}, {-16, -4}, {32, 18}};
  for (const Case& c : cases) {
    std::vector<uint8_t> smem(512, 0xee);
    std::string error;
    const int32_t coords[] = {c.col, c.row};
    ASSERT_EQ(copy_tile_to_shared(map, coords, smem, 128, g.reader(), &error), 256u) << error;
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 32; ++k) {
        const int gr = c.row + r, gc = c.col + k;
        const bool inside = gr >= 0 && gr < g.rows && gc >= 0 && gc < g.cols;
        ASSERT_EQ(smem[128 + r * 32 + k], inside ? g.at(gr, gc) : 0) << c.col << "," << c.row << ": " << r << "," << k;
      }
    EXPECT_EQ(smem[127], 0xee);
    EXPECT_EQ(smem[128 + 256], 0xee);
  }
}

TEST(TensorMapCopy, SwizzlesSixteenByteChunksByTheRowInTheirRepeat) {
  const Global g(16, 256);
  std::vector<uint8_t> smem(4096);
  std::string error;
  const int32_t coords[] = {128, 0};
  ASSERT_TRUE(copy_tile_to_shared(g.map(128, 16, 3), coords, smem, 1024, g.reader(), &error)) << error;
  // Row 0 stays; row 1's chunk 0 lands in its chunk 1, row 5's chunk 2 in chunk 7, row 9 repeats row 1.
  EXPECT_EQ(smem[1024 + 3], g.at(0, 128 + 3));
  EXPECT_EQ(smem[1024 + 128 + 16], g.at(1, 128));
  EXPECT_EQ(smem[1024 + 5 * 128 + 7 * 16 + 1], g.at(5, 128 + 2 * 16 + 1));
  EXPECT_EQ(smem[1024 + 9 * 128 + 16], g.at(9, 128));
  // Each 128-byte row holds exactly its own row's bytes.
  for (int r = 0; r < 16; ++r)
    for (int k = 0; k < 128; ++k) ASSERT_EQ(smem[swizzle_address(uint32_t(1024 + r * 128 + k), 128)], g.at(r, 128 + k));

  // 64-byte swizzle: two chunk bits, a repeat of four rows.
  std::vector<uint8_t> smem64(2048);
  ASSERT_TRUE(copy_tile_to_shared(g.map(64, 8, 2), coords, smem64, 0, g.reader(), &error)) << error;
  EXPECT_EQ(smem64[64 * 1], g.at(1, 128));
  EXPECT_EQ(smem64[64 * 3 + 16], g.at(3, 128));
  EXPECT_EQ(smem64[64 * 5 + 32 + 16], g.at(5, 128 + 16));
}

TEST(TensorMapCopy, ElementStridesSkipRowsAndTheCountIsTheWholeBox) {
  const Global g(16, 32);
  TensorMap map = g.map(32, 8, 0);
  map.element_strides[1] = 2;
  std::vector<uint8_t> smem(256);
  std::string error;
  const int32_t coords[] = {0, 8};
  // Rows 8, 10, 12, 14 only; the tensor ends at row 15, so the box's bytes are all inside.
  ASSERT_EQ(copy_tile_to_shared(map, coords, smem, 0, g.reader(), &error), 4u * 32u) << error;
  for (int r = 0; r < 4; ++r) EXPECT_EQ(smem[r * 32 + 5], g.at(8 + 2 * r, 5));
}

TEST(TensorMapCopy, RefusesCopiesItCannotPerform) {
  const Global g(16, 128);
  const TensorMap map = g.map(128, 8, 3);
  std::vector<uint8_t> smem(2048);
  std::string error;
  const int32_t coords[] = {0, 0};
  EXPECT_FALSE(copy_tile_to_shared(map, coords, smem, 64, g.reader(), &error));
  EXPECT_NE(error.find("aligned"), std::string::npos) << error;
  EXPECT_FALSE(copy_tile_to_shared(map, coords, smem, 1024 + 128, g.reader(), &error));
  EXPECT_NE(error.find("fit"), std::string::npos) << error;
  const int32_t one[] = {0};
  EXPECT_FALSE(copy_tile_to_shared(map, one, smem, 0, g.reader(), &error));
  EXPECT_NE(error.find("coordinates"), std::string::npos) << error;
  const GlobalRead nothing = [](uint64_t, void*, size_t) { return false; };
  EXPECT_FALSE(copy_tile_to_shared(map, coords, smem, 0, nothing, &error));
  EXPECT_NE(error.find("device memory"), std::string::npos) << error;
}

}  // namespace
