// Generation, commitments, the rewrite of the resident B and the noise keys,
// against the CPU primitives.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/blake3_compress.hpp"
#include "common/matrix_gen.hpp"
#include "common/u256_compare.hpp"
#include "digest.hpp"
#include "emulated_gpus.hpp"
#include "include/norvelkernel.h"
#include "merkle.hpp"
#include "testkit/kernel_testkit.hpp"

extern "C" {
#include "blake3_impl.h"
}

namespace {

using namespace norvel;
using testkit::Bytes;
using testkit::Hash;

// Views the signed test bytes as unsigned bytes for the hashing library without copying them.
std::span<const uint8_t> bytes_of(const Bytes& b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }

// Host reference: the root of norvel_blake3's Merkle tree over data under key; a missing root
// records a test failure and returns a zero-filled Hash so the caller can continue.
Hash merkle_root(const Bytes& data, const Hash& key) {
  const auto root = norvel_blake3::MerkleTree(bytes_of(data), key).root();
  EXPECT_TRUE(root.has_value());
  return root.value_or(Hash{});
}

// Compares kc::blake3_compress_cv with the reference blake3_compress_in_place over a grid of
// flags, counters and block lengths; the reference works in place, so it is given a copy of cv.
TEST(Blake3Compression, MatchesTheReferenceLibrary) {
  uint32_t cv[8], block[16];
  for (int i = 0; i < 8; ++i) cv[i] = 0x01020304u * (i + 1);
  for (int i = 0; i < 16; ++i) block[i] = 0x9E3779B9u * (i + 3);
  for (uint32_t flags : {0u, 1u, 2u, 4u, 8u, 11u, 16u, 17u, 18u, 20u, 26u, 27u, 28u}) {
    // The third counter exceeds 2^32, so the high 32-bit half of the counter is exercised as well.
    for (uint64_t counter : {0ull, 1ull, 0x1'0000'0005ull}) {
      // 17 covers a partial block as well as a full 64-byte one.
      for (uint32_t len : {64u, 17u}) {
        uint32_t ours[8];
        kc::blake3_compress_cv(cv, block, counter, len, flags, ours);
        uint32_t theirs[8];
        std::memcpy(theirs, cv, 32);
        blake3_compress_in_place(theirs, reinterpret_cast<const uint8_t*>(block), static_cast<uint8_t>(len), counter,
                                 static_cast<uint8_t>(flags));
        EXPECT_EQ(std::memcmp(ours, theirs, 32), 0) << "flags " << flags << " counter " << counter;
      }
    }
  }
}

// Words form a little-endian 256-bit number: index 7 is most significant, so a lower word counts
// only when all higher words are equal.
TEST(U256Compare, MostSignificantWordLast) {
  uint32_t a[8] = {}, b[8] = {};
  EXPECT_TRUE(kc::u256_at_most(a, b));  // equal
  a[0] = 1;
  EXPECT_FALSE(kc::u256_at_most(a, b));
  b[7] = 1;
  EXPECT_TRUE(kc::u256_at_most(a, b));  // a high word decides
  a[7] = 1;
  a[0] = 0xFFFFFFFF;
  b[0] = 0xFFFFFFFE;
  // a[7] equals b[7], so word 0 decides, and 0xFFFFFFFF is above 0xFFFFFFFE.
  EXPECT_FALSE(kc::u256_at_most(a, b));
}

// Pins the generator to fixed outputs for seeds 0 and 1, so the device generator cannot drift from
// them.
TEST(Generator, PublishedDraws) {
  EXPECT_EQ(kc::gen_draw(0, 0), 0xE220A8397B1DCDAFull);
  const Bytes seed0 = {-17, -37, 55, 24, -41, -57, -22, -48, 31, -33, 21, -45, 11, -12, -18, -2};
  const Bytes seed1 = {1, -7, -55, 8, 8, -3, -53, -59};
  EXPECT_EQ(testkit::generate(16, 0), seed0);
  EXPECT_EQ(testkit::generate(8, 1), seed1);
  // A count that is not a multiple of 8 ends inside a draw.
  EXPECT_EQ(testkit::generate(13, 0), Bytes(seed0.begin(), seed0.begin() + 13));
}

TEST(Generator, DeviceAndHostGiveTheSameMatrix) {
  // 64 KiB plus 5 bytes, so the last 8-byte draw is only partly written.
  const uint64_t count = 64 * 1024 + 5;
  Bytes host(count);
  // Draw i fills bytes 8i..8i+7, clipped at count; the loop runs ceil(count / 8) times so every
  // byte is covered.
  for (uint64_t i = 0; 8 * i < count; ++i) kc::gen_matrix_draw(host.data(), count, 0xDEADBEEF, i);
  const Bytes device = testkit::generate(count, 0xDEADBEEF);
  EXPECT_EQ(device, host);
  // Every generated entry lies in −64..63.
  for (int8_t v : device) ASSERT_TRUE(v >= -64 && v <= 63);
}

// Numbers of 1024-byte chunks, including counts that are not powers of two.
const uint64_t kChunkCounts[] = {1, 2, 3, 5, 6, 7, 8, 64};

TEST(Commitment, RootsEqualTheMerkleTreeForEveryChunkCount) {
  const Hash key = kernel_test::pattern_key(9);
  for (uint64_t n : kChunkCounts) {
    const Bytes data = testkit::generate(n * 1024, 100 + n);
    const Hash expected = merkle_root(data, key);
    // The Merkle root under key must also equal the keyed BLAKE3 digest of the whole input, so the
    // two host references agree before the kernel results are compared.
    EXPECT_EQ(expected, norvel_blake3::blake3_digest(bytes_of(data), key)) << n;
    EXPECT_EQ(testkit::commit_root(data, key), expected) << n << " chunks, launch_commit";
    // With no nonces, rewrite_resident only builds the resident tree, which must already match the
    // host root.
    EXPECT_EQ(testkit::rewrite_resident(data, key, {}).root, expected) << n << " chunks, resident tree";
  }
}

// The host replay of the rewrites (the submitter's rebuild of B).
Bytes replay(Bytes b, const std::vector<uint64_t>& nonces) {
  // Applies the rewrites, in the order given, to its own copy of b.
  for (uint64_t nonce : nonces) kc::rewrite_b_block(b.data(), b.size(), nonce);
  return b;
}

TEST(Commitment, RewritesKeepTheRootEqualToTheTreeOfTheNewB) {
  const Hash key = kernel_test::pattern_key(3);
  for (uint64_t n : kChunkCounts) {
    const Bytes b = testkit::generate(n * 1024, n);
    // Every chunk at least once, the last one twice, and a nonce far above n.
    std::vector<uint64_t> nonces;
    for (uint64_t i = 0; i <= n; ++i) nonces.push_back(i + 17);
    nonces.push_back(0xFFFF'FFFF'FFFF'FFF0ull);
    // The kernel rewrites B in place and updates its tree; its final B must equal the host replay,
    // and its root must equal a fresh Merkle root of that B.
    const auto resident = testkit::rewrite_resident(b, key, nonces);
    const Bytes expected = replay(b, nonces);
    EXPECT_EQ(resident.b, expected) << n;
    EXPECT_EQ(resident.root, merkle_root(expected, key)) << n << " chunks";
    // A hit_slot of −1 means none of these rewrites recorded a hit.
    EXPECT_EQ(resident.hit_slot, -1) << n;
  }
}

TEST(Commitment, RewriteExampleNonce5FourChunks) {
  // 4096 bytes make 4 chunks; nonce 5 lands on chunk 5 mod 4 = 1, whose bytes 960..1023 sit at
  // offsets 1024 + 960 = 1984..2047.
  const Bytes b = testkit::generate(4096, 77);
  const auto resident = testkit::rewrite_resident(b, kernel_test::pattern_key(5), {5});
  // Fixed expected bytes pin the values written, not only where they are written.
  const Bytes expected_head = {-54, -52, -21, 44, -15, -31, 8, -1};
  EXPECT_EQ(Bytes(resident.b.begin() + 1984, resident.b.begin() + 1992), expected_head);
  // Only bytes 960..1023 of chunk 1 change.
  for (size_t i = 0; i < b.size(); ++i) {
    if (i < 1984 || i >= 2048) {
      ASSERT_EQ(resident.b[i], b[i]) << i;
    }
  }
}

TEST(Commitment, NonceEqualToTheChunkCountRewritesChunkZeroWithItsOwnDraws) {
  const Bytes b = testkit::generate(4096, 8);
  const Hash key = kernel_test::pattern_key(6);
  const Bytes with0 = testkit::rewrite_resident(b, key, {0}).b;
  // Nonce 4 on 4 chunks lands on chunk 0 like nonce 0 does, but writes different bytes, so the
  // written values depend on the nonce itself and not only on the chunk.
  const Bytes with4 = testkit::rewrite_resident(b, key, {4}).b;
  EXPECT_NE(Bytes(with0.begin() + 960, with0.begin() + 1024), Bytes(b.begin() + 960, b.begin() + 1024));
  EXPECT_NE(Bytes(with0.begin() + 960, with0.begin() + 1024), Bytes(with4.begin() + 960, with4.begin() + 1024));
  // Chunks 1..3 are left untouched by nonce 4.
  EXPECT_EQ(Bytes(with4.begin() + 1024, with4.end()), Bytes(b.begin() + 1024, b.end()));
}

// x is unkeyed BLAKE3 of the job key followed by rb, and y is unkeyed BLAKE3 of x followed by ra,
// each over 64 bytes.
TEST(SeedDerivation, XAndYArePlainHashesOf64Bytes) {
  const Hash job = kernel_test::pattern_key(1), ra = kernel_test::pattern_key(2), rb = kernel_test::pattern_key(3);
  const auto [x, y] = testkit::derive_seeds(job, ra, rb);
  std::vector<uint8_t> msg(job.begin(), job.end());
  msg.insert(msg.end(), rb.begin(), rb.end());
  EXPECT_EQ(x, norvel_blake3::blake3_digest(msg));
  msg.assign(x.begin(), x.end());
  msg.insert(msg.end(), ra.begin(), ra.end());
  EXPECT_EQ(y, norvel_blake3::blake3_digest(msg));
}

struct Shape {
  int32_t m, n, k;
};

TEST(ExportedCommitments, PrepareAndCommitGiveTheTreeRoots) {
  // B of 32, 96 (a level of 3) and 320 chunks.
  const Shape shapes[] = {{128, 256, 128}, {128, 256, 384}, {256, 512, 640}};
  const Hash job = kernel_test::pattern_key(40), target = kernel_test::pattern_key(41);
  for (const Shape& s : shapes) {
    auto ro2ri = kernel_test::map_to_tile0(s.m), co2ci = kernel_test::map_to_tile0(s.n);
    ZqHandle* h = zq_init(0, s.m, s.n, s.k, 1, 1, ro2ri.data(), co2ci.data());
    ASSERT_NE(h, nullptr);
    const uint64_t seed = 1234 + s.k;
    const Bytes a = testkit::generate(uint64_t(s.m) * s.k, seed);
    // B comes from the same seed XORed with a fixed constant, and the next check ensures A and B
    // differ, so a swapped root or buffer would show.
    const Bytes b = testkit::generate(uint64_t(s.n) * s.k, seed ^ 0xD1B54A32D192ED03ull);
    ASSERT_NE(a, Bytes(b.begin(), b.begin() + a.size()));
    const Hash root_a = merkle_root(a, job), root_b = merkle_root(b, job);

    // zq_prepare_a generates both matrices from one seed and commits them; zq_get_hashes and
    // zq_get_plain then read back the roots and the plain bytes.
    ASSERT_EQ(zq_prepare_a(h, job.data(), target.data(), seed), 0);
    Hash ga{}, gb{};
    ASSERT_EQ(zq_get_hashes(h, ga.data(), gb.data()), 0);
    EXPECT_EQ(ga, root_a) << s.k;
    EXPECT_EQ(gb, root_b) << s.k;
    Bytes pa(a.size()), pb(b.size());
    ASSERT_EQ(zq_get_plain(h, pa.data(), pb.data()), 0);
    EXPECT_EQ(pa, a);
    EXPECT_EQ(pb, b);
    // A second prepare with the same inputs must reproduce the same roots.
    ASSERT_EQ(zq_prepare_a(h, job.data(), target.data(), seed), 0);
    Hash again_a{}, again_b{};
    ASSERT_EQ(zq_get_hashes(h, again_a.data(), again_b.data()), 0);
    EXPECT_EQ(again_a, root_a);
    EXPECT_EQ(again_b, root_b);

    // zq_gen_ab takes the two seeds explicitly and zq_commit computes the roots on its own; both
    // must match the single-call path.
    ASSERT_EQ(zq_gen_ab(h, seed, seed ^ 0xD1B54A32D192ED03ull), 0);
    Hash ca{}, cb{};
    ASSERT_EQ(zq_commit(h, job.data(), ca.data(), cb.data()), 0);
    EXPECT_EQ(ca, root_a);
    EXPECT_EQ(cb, root_b);
    zq_free(h);
  }
}

TEST(ExportedCommitments, ResidentAttemptsKeepBAndItsRootEqualToTheHostReplay) {
  // A zero target: no tile wins, only the resident B and its tree change.
  const Hash job = kernel_test::pattern_key(70), zero{};
  // A is 128×128 and B is 256×128, so B has 32 chunks.
  auto ro2ri = kernel_test::map_to_tile0(128), co2ci = kernel_test::map_to_tile0(256);
  ZqHandle* h = zq_init(0, 128, 256, 128, 1, 1, ro2ri.data(), co2ci.data());
  ASSERT_NE(h, nullptr);
  const uint64_t seed = 5150;
  ASSERT_EQ(zq_prepare_a(h, job.data(), zero.data(), seed), 0);
  Bytes b = testkit::generate(256 * 128, seed ^ 0xD1B54A32D192ED03ull);
  const Hash root_a = merkle_root(testkit::generate(128 * 128, seed), job);
  // 32 chunks: attempts 0..40 touch every chunk, some twice.
  for (uint64_t attempt = 0; attempt <= 40; ++attempt) {
    // A negative return means no hit; after each attempt the host replays the same rewrite on its
    // copy of B.
    EXPECT_LT(zq_mine_full_bonly(h, attempt), 0);
    kc::rewrite_b_block(b.data(), b.size(), attempt);
  }
  Hash ga{}, gb{};
  ASSERT_EQ(zq_get_hashes(h, ga.data(), gb.data()), 0);
  EXPECT_EQ(ga, root_a);
  EXPECT_EQ(gb, merkle_root(b, job));
  Bytes pb(b.size());
  // A null A pointer skips the copy of A.
  ASSERT_EQ(zq_get_plain(h, nullptr, pb.data()), 0);
  EXPECT_EQ(pb, b);
  zq_free(h);
}

TEST(ExportedCommitments, HandlesOnSeveralDevicesWorkFromSeveralThreadsAtOnce) {
  const Hash job = kernel_test::pattern_key(50), target = kernel_test::pattern_key(51);
  const int devices = 6;
  std::vector<Hash> roots_a(devices), roots_b(devices);
  // Preset to −1, so a device whose handle fails to initialize keeps a nonzero result and fails
  // the check below.
  std::vector<int32_t> results(devices, -1);
  std::vector<std::thread> threads;
  for (int d = 0; d < devices; ++d) {
    // Each thread owns its handle and writes only its own elements of the shared vectors.
    threads.emplace_back([&, d] {
      auto ro2ri = kernel_test::map_to_tile0(128), co2ci = kernel_test::map_to_tile0(256);
      ZqHandle* h = zq_init(d, 128, 256, 256, 1, 1, ro2ri.data(), co2ci.data());
      if (h == nullptr) return;
      for (int round = 0; round < 3; ++round) {
        // Three rounds of prepare and readback on the same handle; the last round's status and
        // roots are kept.
        results[d] = zq_prepare_a(h, job.data(), target.data(), 900 + d);
        if (results[d] == 0) results[d] = zq_get_hashes(h, roots_a[d].data(), roots_b[d].data());
      }
      zq_free(h);
    });
  }
  for (auto& t : threads) t.join();
  for (int d = 0; d < devices; ++d) {
    ASSERT_EQ(results[d], 0) << d;
    // Device d used seed 900 + d, so every device's roots differ from the others'.
    EXPECT_EQ(roots_a[d], merkle_root(testkit::generate(128 * 256, 900 + d), job)) << d;
    EXPECT_EQ(roots_b[d], merkle_root(testkit::generate(256 * 256, (900 + d) ^ 0xD1B54A32D192ED03ull), job)) << d;
  }
}

}  // namespace
