#include "processes/kept_buffers.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "files/system_calls.hpp"
#include "processes/child_process.hpp"

namespace {

using tapsift::platform::ChildChannel;
using tapsift::platform::ChildOutcome;
using tapsift::platform::in_kept_child;
using tapsift::platform::KeptBytes;
using tapsift::platform::KeptText;
using tapsift::platform::run_in_child;
using tapsift::platform::shared_kept_block;
using tapsift::platform::system_calls;

constexpr std::size_t kBufferBytes = std::size_t{4} << 20;
constexpr std::size_t kTextBytes = std::size_t{3} << 20;

// The memory the parent keeps is not the child's: a child lent it would die of SIGSEGV at its
// first byte. The parent gets it back as its last user left it.
TEST(KeptBuffers, AChildLeasesMemoryOfItsOwnAndTheParentGetsItsKeptMemoryBack) {
  const std::byte* kept_at = nullptr;
  {
    const KeptBytes buffer(kBufferBytes);
    std::memset(buffer.data(), 7, kBufferBytes);
    kept_at = buffer.data();
  }
  {
    KeptText text;
    text.get().assign(kTextBytes, 'x');
  }
  const ChildOutcome r = run_in_child(system_calls(), {}, [](ChildChannel&) {
    const KeptBytes buffer(kBufferBytes);
    std::memset(buffer.data(), 1, kBufferBytes);
    KeptText text;
    const std::size_t before = text.get().size();
    text.get().append(std::size_t{1} << 20, 'y');
    return std::to_string(before) + " " + std::to_string(text.get().size());
  });
  ASSERT_EQ(r.end, ChildOutcome::End::kReturned) << r.code;
  EXPECT_EQ(r.text, "0 " + std::to_string(std::size_t{1} << 20));

  const KeptBytes again(kBufferBytes);
  EXPECT_EQ(again.data(), kept_at);
  EXPECT_EQ(again.data()[kBufferBytes - 1], std::byte{7});
  KeptText text;
  EXPECT_EQ(text.get(), std::string(kTextBytes, 'x'));
}

// A shared block is kept from children: a child that reads it dies, and the parent's is whole; a
// block the child makes is the child's own.
TEST(KeptBuffers, AChildCannotReadTheBlocksItsParentShares) {
  const auto block = shared_kept_block(std::vector<char>(kBufferBytes, 'b'));
  const ChildOutcome own = run_in_child(system_calls(), {}, [](ChildChannel&) {
    const auto mine = shared_kept_block(std::vector<char>(kBufferBytes, 'c'));
    return std::string(in_kept_child() ? "child " : "parent ") + (*mine)[kBufferBytes / 2];
  });
  ASSERT_EQ(own.end, ChildOutcome::End::kReturned) << own.code;
  EXPECT_EQ(own.text, "child c");
  const ChildOutcome parents = run_in_child(system_calls(), {}, [&block](ChildChannel&) {
    const volatile char* bytes = block->data();
    return std::string(1, bytes[kBufferBytes / 2]);
  });
  EXPECT_NE(parents.end, ChildOutcome::End::kReturned) << parents.text;
  EXPECT_FALSE(in_kept_child());
  EXPECT_EQ(*block, std::vector<char>(kBufferBytes, 'b'));
}

}  // namespace
