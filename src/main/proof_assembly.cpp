#include "main/proof_assembly.hpp"

#include <exception>

#include "main/job.hpp"
#include "main/layout.hpp"
#include "padding.hpp"
#include "base/base64.hpp"

namespace norvel {

namespace {

std::span<const uint8_t> as_bytes(std::span<const int8_t> data) {
  return {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
}

}  // namespace

TileRows tile_rows(const Layout& layout, uint64_t row_tile, uint64_t col_tile) {
  NORVEL_INVARIANT(row_tile < layout.row_bases.size(), "row tile index outside the layout");
  NORVEL_INVARIANT(col_tile < layout.col_bases.size(), "column tile index outside the layout");
  TileRows rows;
  for (uint64_t o : layout.row_offsets) rows.a_rows.push_back(layout.row_bases[row_tile] + o);
  for (uint64_t o : layout.col_offsets) rows.b_rows.push_back(layout.col_bases[col_tile] + o);
  return rows;
}

zk_pow::MatrixMerkleProof build_matrix_proof_from_tree(const norvel_blake3::MerkleTree& tree,
                                                       std::span<const uint64_t> rows, uint64_t row_len) {
  auto leaves = norvel_blake3::MerkleTree::compute_leaf_indices_from_rows(rows, row_len);
  zk_pow::MatrixMerkleProof out;
  out.proof = tree.get_multileaf_proof(leaves);
  out.rows.assign(rows.begin(), rows.end());
  return out;
}

norvel_blake3::MerkleTree matrix_tree(std::span<const int8_t> data, const norvel_blake3::Hash32& key) {
  auto bytes = as_bytes(data);
  if (bytes.size() % norvel_blake3::kChunkLen == 0) return norvel_blake3::MerkleTree(bytes, key);
  return norvel_blake3::MerkleTree(norvel_blake3::pad_to_chunk_boundary(bytes), key);
}

zk_pow::MatrixMerkleProof build_matrix_proof(std::span<const int8_t> data, uint64_t row_len,
                                             const norvel_blake3::Hash32& key, std::span<const uint64_t> rows) {
  return build_matrix_proof_from_tree(matrix_tree(data, key), rows, row_len);
}

zk_pow::PlainProof build_proof(std::span<const int8_t> a_plain, std::span<const int8_t> b_plain, const Job& job,
                               const Layout& layout, uint64_t row_tile, uint64_t col_tile, uint64_t m, uint64_t n,
                               uint64_t k) {
  TileRows rows = tile_rows(layout, row_tile, col_tile);
  zk_pow::PlainProof proof;
  proof.m = m;
  proof.n = n;
  proof.k = k;
  proof.rank = job.config.rank;
  proof.a_proof = build_matrix_proof(a_plain, k, job.job_key, rows.a_rows);
  proof.b_proof = build_matrix_proof(b_plain, k, job.job_key, rows.b_rows);
  return proof;
}

Result<std::string> plain_proof_to_base64(const zk_pow::PlainProof& proof) {
  std::vector<uint8_t> bytes;
  try {
    bytes = proof.to_bytes();
  } catch (const std::exception& e) {
    return Error(e.what()).context("serialising the PlainProof failed");
  }
  return base64_encode(bytes);
}

}  // namespace norvel
