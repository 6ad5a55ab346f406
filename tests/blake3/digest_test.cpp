/*
 * Checks blake3_digest, plain and keyed, against a JSON file of test vectors whose inputs repeat
 * the pattern i % 251.
 */
#include "digest.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace norvel_blake3 {
namespace {

std::string hex(const Hash32& h) {
  std::string out;
  for (uint8_t b : h) out += fmt::format("{:02x}", b);
  return out;
}

TEST(Blake3Digest, OfficialVectorsPlainAndKeyed) {
  std::ifstream in(std::string(NORVEL_TESTDATA_DIR) + "/blake3/test_vectors.json");
  ASSERT_TRUE(in) << "missing test vectors";
  auto doc = nlohmann::json::parse(in);
  std::string key_text = doc["key"];
  Hash32 key;
  // The key is given as text, and its characters are copied byte for byte into the key.
  std::copy(key_text.begin(), key_text.end(), key.begin());
  int cases = 0;
  for (const auto& c : doc["cases"]) {
    size_t len = c["input_len"];
    std::vector<uint8_t> input(len);
    for (size_t i = 0; i < len; ++i) input[i] = static_cast<uint8_t>(i % 251);
    // The vector hashes are extended outputs; their first 64 hex digits are the 32-byte digest.
    EXPECT_EQ(hex(blake3_digest(input)), std::string(c["hash"]).substr(0, 64)) << len;
    EXPECT_EQ(hex(blake3_digest(input, key)), std::string(c["keyed_hash"]).substr(0, 64)) << len;
    ++cases;
  }
  // Keeps a truncated or empty vector file from passing silently.
  EXPECT_GT(cases, 30);
}

}  // namespace
}  // namespace norvel_blake3
