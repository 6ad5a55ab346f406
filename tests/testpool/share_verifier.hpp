// The test pool's check of a submitted share, from the proof bytes alone:
// both Merkle openings against their roots, the noise of the opened rows
// derived from the roots, the tile's transcript and its hash against the
// scaled target.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "api/proof.hpp"
#include "base/error.hpp"

namespace norvel::testpool {

// The byte form back into a PlainProof; errors on a short, long or
// malformed form.
Result<zk_pow::PlainProof> parse_plain_proof(std::span<const uint8_t> bytes);

// Recomputes a multi-leaf opening's root; errors when it differs from the
// proof's root or the siblings do not match the tree's shape.
Result<void> verify_merkle_opening(const norvel_blake3::MerkleProof& proof, const norvel_blake3::Hash32& key);

// Checks a submitPlainProof request for the job the pool handed out (its
// Base64 header and decimal target); success means a valid share.
Result<void> verify_share(std::string_view proof_base64, std::string_view header_base64, std::string_view target_text);

}  // namespace norvel::testpool
