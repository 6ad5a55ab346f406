// Building a share's proof: Merkle openings of the tile's rows of A and of
// the stored B, packed into a PlainProof, and its Base64 text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "api/proof.hpp"
#include "merkle.hpp"
#include "base/error.hpp"

namespace norvel {

struct Job;
struct Layout;

struct TileRows {
  std::vector<uint64_t> a_rows;  // rows of A
  std::vector<uint64_t> b_rows;  // rows of the stored B
};

// The rows a tile opens; a tile index past the layout is a broken invariant.
TileRows tile_rows(const Layout& layout, uint64_t row_tile, uint64_t col_tile);

zk_pow::MatrixMerkleProof build_matrix_proof_from_tree(const norvel_blake3::MerkleTree& tree,
                                                       std::span<const uint64_t> rows, uint64_t row_len);

// Pads a copy of the data, builds its tree with the key and opens the rows.
zk_pow::MatrixMerkleProof build_matrix_proof(std::span<const int8_t> data, uint64_t row_len,
                                             const norvel_blake3::Hash32& key, std::span<const uint64_t> rows);

// The tree of a whole matrix, zero-padded to whole chunks.
norvel_blake3::MerkleTree matrix_tree(std::span<const int8_t> data, const norvel_blake3::Hash32& key);

zk_pow::PlainProof build_proof(std::span<const int8_t> a_plain, std::span<const int8_t> b_plain, const Job& job,
                               const Layout& layout, uint64_t row_tile, uint64_t col_tile, uint64_t m, uint64_t n,
                               uint64_t k);

Result<std::string> plain_proof_to_base64(const zk_pow::PlainProof& proof);

}  // namespace norvel
