// The submitter's proof building for captured shares, with the tree of the
// last A and the per-worker rebuilds of B kept between shares.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "main/b_rebuild.hpp"
#include "main/submit_msg.hpp"
#include "merkle.hpp"
#include "base/error.hpp"

namespace norvel {

struct Layout;

// Proof building state kept between shares: the tree of the last A and the
// per-worker B rebuilds.
class ShareProver {
 public:
  ShareProver(uint64_t m, uint64_t n, uint64_t k, std::shared_ptr<const Layout> layout);

  // The Base64 proof of the share.
  Result<std::string> prove(const SubmitMsg& share);

  // How many trees of A were built so far.
  uint64_t a_trees_built() const { return a_trees_built_; }

 private:
  uint64_t m_, n_, k_;
  std::shared_ptr<const Layout> layout_;
  std::optional<norvel_blake3::MerkleTree> a_tree_;
  MatrixPtr a_tree_source_;
  std::array<uint8_t, 32> a_tree_key_{};
  uint64_t a_trees_built_ = 0;
  BRebuildCache b_cache_;
};

}  // namespace norvel
