#include "main/share_prover.hpp"

#include "main/job.hpp"
#include "main/layout.hpp"
#include "main/proof_assembly.hpp"

namespace norvel {

ShareProver::ShareProver(uint64_t m, uint64_t n, uint64_t k, std::shared_ptr<const Layout> layout)
    : m_(m), n_(n), k_(k), layout_(std::move(layout)), b_cache_(n * k) {}

Result<std::string> ShareProver::prove(const SubmitMsg& share) {
  const Job& job = *share.job;
  // The tree of A is reused while the job and the very A buffer stay.
  if (!a_tree_ || a_tree_key_ != job.job_key || a_tree_source_ != share.a_plain) {
    a_tree_.reset();
    a_tree_source_.reset();
    a_tree_.emplace(matrix_tree(*share.a_plain, job.job_key));
    a_tree_source_ = share.a_plain;
    a_tree_key_ = job.job_key;
    ++a_trees_built_;
  }
  TileRows rows = tile_rows(*layout_, share.row_tile, share.col_tile);
  zk_pow::PlainProof proof;
  proof.m = m_;
  proof.n = n_;
  proof.k = k_;
  proof.rank = job.config.rank;
  proof.a_proof = build_matrix_proof_from_tree(*a_tree_, rows.a_rows, k_);
  if (share.b_plain) {
    proof.b_proof = build_matrix_proof(*share.b_plain, k_, job.job_key, rows.b_rows);
  } else {
    std::vector<uint8_t>& b = b_cache_.rebuild(share.worker, job.job_key, share.b_seed, share.epoch, share.attempt);
    if (b.size() % norvel_blake3::kChunkLen == 0) {
      // Whole chunks need no padding: the tree borrows the rebuilt B
      // instead of copying it, and hands it back for the next share.
      norvel_blake3::MerkleTree tree(std::move(b), job.job_key);
      proof.b_proof = build_matrix_proof_from_tree(tree, rows.b_rows, k_);
      b = std::move(tree).take_data();
    } else {
      proof.b_proof = build_matrix_proof({reinterpret_cast<const int8_t*>(b.data()), b.size()}, k_, job.job_key,
                                         rows.b_rows);
    }
  }
  return plain_proof_to_base64(proof);
}

}  // namespace norvel
