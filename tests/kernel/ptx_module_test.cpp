// The PTX parser on the library's own images and on small modules that show
// its scoping and its errors.
#include <gtest/gtest.h>

#include <string>

#include "emulated/images.hpp"
#include "emulated/ptx/ptx_module.hpp"

namespace {

using namespace norvel::emu;

size_t count_of(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every PTX the library keeps parses whole: each entry, its parameters and
// every branch target.
TEST(PtxModule, ParsesEveryImageOfTheLibrary) {
  struct Case {
    const char* set;
    int major, minor;
  } const cases[] = {{"_sm89", 8, 9},  {"_sm120a", 12, 0}, {"_h100tma", 9, 0},
                     {"_h100tma", 10, 0}, {"_fallback", 8, 0}, {"_testkit", 8, 0}};
  for (const Case& c : cases) {
    const KernelImage* image = choose_image(c.set, c.major, c.minor);
    ASSERT_NE(image, nullptr) << c.set;
    std::string error;
    const auto m = ptx::parse(image->ptx, &error);
    ASSERT_TRUE(m.has_value()) << c.set << ": " << error;
    EXPECT_EQ(m->target, image->ptx_target) << c.set;
    EXPECT_EQ(m->entries.size(), count_of(image->ptx, ".entry ")) << c.set;
    for (const ptx::Entry& e : m->entries) {
      EXPECT_FALSE(e.code.empty()) << e.name;
      for (const ptx::Instruction& in : e.code) {
        if (in.op.starts_with("bra")) {
          EXPECT_GE(in.target, 0) << e.name << " line " << in.line;
        }
      }
    }
  }
  std::string error;
  const auto m = ptx::parse(choose_image("_sm89", 8, 9)->ptx, &error);
  ASSERT_TRUE(m.has_value());
  const ptx::Entry* gen = m->find("_ZN6norvel6kernel12variant_sm8918gen_ab_kernel_sm89EPalm");
  ASSERT_NE(gen, nullptr);
  ASSERT_EQ(gen->params.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(gen->params[i].offset, 8 * i);
    EXPECT_EQ(gen->params[i].size, 8u);
  }
}

// Inline-assembly blocks declare their own registers and labels: the same
// names in two blocks are two registers and two branch targets.
TEST(PtxModule, ScopedBlocksKeepTheirOwnNamesAndLabels) {
  const std::string text = R"(.version 9.0
.target sm_90a
.address_size 64
.extern .shared .align 128 .b8 smem[];
.visible .entry k(
.param .u64 k_param_0,
.param .align 4 .b8 k_param_1[12]
)
.maxntid 128, 1, 1
{
.reg .pred %p<2>;
.reg .b32 %r<3>;
ld.param.u32 %r1, [k_param_1+4];   // a comment
{
.reg .pred P1;
LAB_WAIT:
setp.eq.u32 P1, %r1, 0;
@P1 bra DONE;
bra LAB_WAIT;
DONE:
}
{
.reg .pred P1;
LAB_WAIT:
setp.ne.u32 P1, %r1, 0;
@!P1 bra LAB_WAIT;
}
ret;
}
)";
  std::string error;
  const auto m = ptx::parse(text, &error);
  ASSERT_TRUE(m.has_value()) << error;
  const ptx::Entry& e = m->entries.at(0);
  ASSERT_EQ(e.params.size(), 2u);
  EXPECT_EQ(e.params[1].offset, 8u);
  EXPECT_EQ(e.params[1].size, 12u);
  ASSERT_EQ(e.code.size(), 7u);
  EXPECT_EQ(e.code[0].operands, (std::vector<std::string>{"%r1", "[k_param_1+4]"}));
  const std::string first = e.code[1].operands[0], second = e.code[4].operands[0];
  EXPECT_NE(first, second);
  EXPECT_EQ(e.code[2].guard, first);
  EXPECT_EQ(e.code[5].guard, "!" + second);
  EXPECT_EQ(e.code[2].target, 4);  // DONE: the first instruction after the block
  EXPECT_EQ(e.code[3].target, 1);  // the first block's LAB_WAIT
  EXPECT_EQ(e.code[5].target, 4);  // the second block's LAB_WAIT
  EXPECT_EQ(e.code[6].op, "ret");
  EXPECT_EQ(e.code[1].line, 17);
}

TEST(PtxModule, MalformedModulesAreErrorsNamingTheLine) {
  const std::string head = ".version 9.0\n.target sm_80\n.address_size 64\n.visible .entry k()\n{\n";
  struct Case {
    const char* body;
    const char* message;
  } const cases[] = {
      {"bra NOWHERE;\n}\n", "line 6: unknown label NOWHERE"},
      {".local .b8 x[4];\n}\n", "line 6: unknown declaration in an entry"},
      {".reg .f99 %f<2>;\n}\n", "line 6: unknown register type .f99"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ptx::parse(head + c.body, &error).has_value()) << c.body;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(ptx::parse(".version 9.0\n.bogus 1;\n", &error).has_value());
  EXPECT_NE(error.find("line 2: unknown module statement: .bogus"), std::string::npos) << error;
}

}  // namespace
