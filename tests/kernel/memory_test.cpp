// Plain and categorised memory, the testing hooks that make it fail, and the
// report of what is still allocated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "cpchsim/host.hpp"
#include "cpchsim/host_testing.hpp"
#include "cpchsim_kernel.h"
#include "detached_sink_recorder.hpp"

namespace {

using ::testing::HasSubstr;

// The result points into the given report and is valid no longer than that report. Null means that
// the category has no entry.
const cpchsim::MemoryCategoryReport* find_category(const cpchsim::MemoryReport& report,
                                                   const std::string& name) {
    for (const auto& category : report.categories)
        if (category.name == name) return &category;
    return nullptr;
}

TEST(PlainMemory, CountsFollowAllocationAndRelease) {
    const cpchsim::MemoryReport before = cpchsim::testing::memory_report();
    void* a = prim_prg_mem_alloc(10);
    void* b = prim_prg_mem_alloc(20);
    // A size of zero still gives a block of its own, which counts as one block of no bytes and has
    // to be released like the others.
    void* empty = prim_prg_mem_alloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(empty, nullptr);
    // Plain memory must suit any ordinary type, as malloc's does.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % alignof(std::max_align_t), 0u);
    std::memset(a, 0xAB, 10);
    std::memset(b, 0xCD, 20);

    cpchsim::MemoryReport during = cpchsim::testing::memory_report();
    EXPECT_EQ(during.plain_blocks, before.plain_blocks + 3);
    EXPECT_EQ(during.plain_bytes, before.plain_bytes + 30);

    PrgList* tokens = prg_str_decomp("ab cde", " ");  // texts count as plain memory
    during = cpchsim::testing::memory_report();
    EXPECT_EQ(during.plain_blocks, before.plain_blocks + 5);
    // Each text takes its characters and the terminating zero: 3 bytes for "ab" and 4 for "cde".
    // The list holding them adds nothing to the plain counts.
    EXPECT_EQ(during.plain_bytes, before.plain_bytes + 30 + 3 + 4);

    prim_prg_mem_free(a);
    prg_mem_free(b);
    prg_mem_free(empty);
    // Releases the two texts; the list itself goes with the next call.
    prg_list_free(tokens);
    prg_mem_free(tokens);
    const cpchsim::MemoryReport after = cpchsim::testing::memory_report();
    EXPECT_EQ(after.plain_blocks, before.plain_blocks);
    EXPECT_EQ(after.plain_bytes, before.plain_bytes);
}

TEST(PlainMemory, NegativeSizeAndNullAreRefusedQuietly) {
    // Must exist before the calls, since it collects the messages they might raise.
    DetachedSinkRecorder sink;
    EXPECT_EQ(prim_prg_mem_alloc(-1), nullptr);
    prg_mem_free(nullptr);
    prim_prg_mem_free(nullptr);
    EXPECT_TRUE(sink.calls.empty());
}

// A release given memory that is not of its kind: one report naming the
// function, and the memory left alone (released properly afterwards, which the
// sanitizer build would see fail had it been released already).
struct ForeignReleaseCase {
    const char* name;
    std::size_t offset;  // into a zeroed 64-byte plain block: 32 is readable, but no block of its own
    void (*release)(void*);
    // Text that the report must contain; it starts with the name of the function called.
    const char* message_part;
    // googletest finds this by argument lookup and prints the case's name instead of its raw
    // bytes.
    friend void PrintTo(const ForeignReleaseCase& c, std::ostream* os) { *os << c.name; }
};

class ForeignRelease : public ::testing::TestWithParam<ForeignReleaseCase> {};

TEST_P(ForeignRelease, IsReportedAndLeftAlone) {
    const ForeignReleaseCase& c = GetParam();
    auto* storage = static_cast<unsigned char*>(prim_prg_mem_alloc(64));
    std::memset(storage, 0, 64);
    // Taken with the block already allocated, so an equal count after the foreign release shows
    // that the block is still there.
    const std::uint64_t plain_blocks = cpchsim::testing::memory_report().plain_blocks;
    {
        // The inner scope limits the recorder to the foreign release; it is gone before the proper
        // one.
        DetachedSinkRecorder sink;
        c.release(storage + c.offset);
        ASSERT_EQ(sink.calls.size(), 1u);
        EXPECT_THAT(sink.text(), HasSubstr(c.message_part));
    }
    EXPECT_EQ(cpchsim::testing::memory_report().plain_blocks, plain_blocks);
    prg_mem_free(storage);
}

// Two cases point 32 bytes into a block, where no block starts. The other two pass a true block
// start to a release meant for another kind. The lambda only adapts the pointer type that
// prg_list_free() takes.
INSTANTIATE_TEST_SUITE_P(
    Kernel, ForeignRelease,
    ::testing::Values(
        ForeignReleaseCase{"InsideAPlainBlock", 32, prg_mem_free, "prg_mem_free: memory at"},
        ForeignReleaseCase{"InsideAPlainBlockPrim", 32, prim_prg_mem_free, "prim_prg_mem_free: memory at"},
        ForeignReleaseCase{"PlainBlockAsCategorised", 0, Vos_Catmem_Dealloc, "Vos_Catmem_Dealloc: memory at"},
        ForeignReleaseCase{"PlainBlockAsList", 0, [](void* p) { prg_list_free(static_cast<PrgList*>(p)); },
                           "prg_list_free: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Catmem, RegisteringANameAgainGivesTheSameCategory) {
    VosCatmemHandle first = nullptr;
    VosCatmemHandle second = nullptr;
    ASSERT_EQ(Vos_Catmem_Register("proc state vars (twice)", 16, Vos_Vnop, &first), 0);
    ASSERT_EQ(Vos_Catmem_Register("proc state vars (twice)", 16, Vos_Vnop, &second), 0);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);

    DetachedSinkRecorder sink;
    VosCatmemHandle other_size = nullptr;
    // The name stays tied to its first unit size of 16, so asking for 32 is refused with a message
    // naming the category, and the handle is not written.
    EXPECT_EQ(Vos_Catmem_Register("proc state vars (twice)", 32, Vos_Vnop, &other_size), -1);
    EXPECT_EQ(other_size, nullptr);
    EXPECT_THAT(sink.text(), HasSubstr("proc state vars (twice)"));
}

// Each call has one bad argument and is otherwise valid, so each refusal has a single cause.
TEST(Catmem, RegistrationRefusesMissingArguments) {
    VosCatmemHandle handle = nullptr;
    EXPECT_EQ(Vos_Catmem_Register(nullptr, 8, Vos_Vnop, &handle), -1);
    EXPECT_EQ(Vos_Catmem_Register("refused size", -1, Vos_Vnop, &handle), -1);
    EXPECT_EQ(Vos_Catmem_Register("no handle", 8, Vos_Vnop, nullptr), -1);
    EXPECT_EQ(handle, nullptr);
}

TEST(Catmem, BlocksAndBytesPerCategoryInTheReport) {
    VosCatmemHandle category = nullptr;
    // Null is accepted in place of the Vos_Vnop callback used elsewhere.
    ASSERT_EQ(Vos_Catmem_Register("report test blocks", 24, nullptr, &category), 0);
    void* one = Vos_Catmem_Alloc(category, 1);
    void* three = Vos_Catmem_Alloc(category, 3);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(three, nullptr);
    // Writes the full length of three units of 24 bytes.
    std::memset(three, 0x5A, 72);

    const cpchsim::MemoryReport during = cpchsim::testing::memory_report();
    const auto* entry = find_category(during, "report test blocks");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->blocks, 2u);
    // One unit and three units of 24 bytes make 24 + 72 = 96.
    EXPECT_EQ(entry->bytes, 96u);

    Vos_Catmem_Dealloc(one);
    prg_mem_free(three);  // any block kind goes back the way it came
    // With the last block released, the category's entry disappears instead of staying at zero.
    EXPECT_EQ(find_category(cpchsim::testing::memory_report(), "report test blocks"), nullptr);
}

// The end of a run scans process blocks for packet pointers, so a block
// must not hold what its memory held before.
TEST(Catmem, BlocksComeZeroed) {
    VosCatmemHandle category = nullptr;
    ASSERT_EQ(Vos_Catmem_Register("zeroed blocks", 40, nullptr, &category), 0);
    void* used = Vos_Catmem_Alloc(category, 2);
    ASSERT_NE(used, nullptr);
    // Fills both 40-byte units with a non-zero pattern, so that old contents would show if the
    // next allocation gets the same memory.
    std::memset(used, 0xA5, 80);
    Vos_Catmem_Dealloc(used);

    auto* fresh = static_cast<const unsigned char*>(Vos_Catmem_Alloc(category, 2));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(std::count(fresh, fresh + 80, 0), 80);
    Vos_Catmem_Dealloc(const_cast<unsigned char*>(fresh));
}

TEST(Catmem, AllocationRefusals) {
    VosCatmemHandle category = nullptr;
    ASSERT_EQ(Vos_Catmem_Register("refusal blocks", 8, Vos_Vnop, &category), 0);
    EXPECT_EQ(Vos_Catmem_Alloc(nullptr, 1), nullptr);
    // Unlike prim_prg_mem_alloc(0), which gives a block, a count of zero is refused here.
    EXPECT_EQ(Vos_Catmem_Alloc(category, 0), nullptr);
    EXPECT_EQ(Vos_Catmem_Alloc(category, -2), nullptr);
    Vos_Catmem_Dealloc(nullptr);
}

TEST(CatmemTestingHooks, FailTheNextCallsThenRecover) {
    // The hook counts down by calls: the next two registrations fail and the third, with the same
    // arguments, succeeds.
    cpchsim::testing::fail_next_catmem_registers(2);
    VosCatmemHandle handle = nullptr;
    EXPECT_EQ(Vos_Catmem_Register("hooked blocks", 8, Vos_Vnop, &handle), -1);
    EXPECT_EQ(Vos_Catmem_Register("hooked blocks", 8, Vos_Vnop, &handle), -1);
    EXPECT_EQ(handle, nullptr);  // a failed registration leaves the handle alone
    ASSERT_EQ(Vos_Catmem_Register("hooked blocks", 8, Vos_Vnop, &handle), 0);
    ASSERT_NE(handle, nullptr);

    cpchsim::testing::fail_next_catmem_allocs(1);
    EXPECT_EQ(Vos_Catmem_Alloc(handle, 1), nullptr);
    void* block = Vos_Catmem_Alloc(handle, 1);
    EXPECT_NE(block, nullptr);
    Vos_Catmem_Dealloc(block);

    cpchsim::testing::fail_next_catmem_allocs(5);
    // Sets the pending count back to zero; were the five failures still waiting, the allocation
    // below would return null.
    cpchsim::testing::fail_next_catmem_allocs(0);  // cancels what is pending
    block = Vos_Catmem_Alloc(handle, 1);
    EXPECT_NE(block, nullptr);
    Vos_Catmem_Dealloc(block);
}

}  // namespace
