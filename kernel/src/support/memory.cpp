// Kernel memory: blocks with a hidden header (plain memory, texts, lists,
// packets, categorised memory), the categories of Vos_Catmem_*, and the report
// of what is still allocated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "internal.hpp"
#include "memory.hpp"

// The handle of a category. Categories live as long as the library.
struct VosCatmemCategory {
    // Hands out memory with a 16-byte header in front of it, so that a bare pointer can later be
    // traced to its kind and size. allocate_block writes the header, and release_any_block reads
    // the kind back to choose the matching release path. Categorised blocks are also entered in a
    // map from block to category, which Vos_Catmem_Dealloc consults instead of the header. A
    // category must be registered before Vos_Catmem_Alloc accepts its handle. Counts move up on
    // allocation and down on release, and memory_report copies them out.
    std::string name;
    int size = 0;
    std::uint64_t blocks = 0;
    std::uint64_t bytes = 0;
};

namespace cpchsim::detail {
namespace {

// Marks the header of a block in use; block_kind and release_block_storage accept a block only
// when this value matches exactly.
constexpr std::uint32_t live_magic = 0xC0C4B10Cu;
constexpr std::uint32_t released_magic = 0xDEADB10Cu;

// 16 bytes, so the payload that follows keeps malloc's alignment.
struct alignas(16) BlockHeader {
    std::uint32_t magic;
    BlockKind kind;
    std::uint64_t bytes;
};
static_assert(sizeof(BlockHeader) == 16);

// Steps back one header from the payload. The pointer must be exactly the one allocate_block
// returned: with a pointer into the middle of a block, payload bytes would be read as a header.
BlockHeader* header_of(const void* block) { return static_cast<BlockHeader*>(const_cast<void*>(block)) - 1; }

// Asked on both allocation and release, so that a kind is added to the plain counts and taken off
// them by the same rule.
bool counts_as_plain(BlockKind kind) { return kind == BlockKind::Plain || kind == BlockKind::Text; }

struct PlainCounts {
    std::uint64_t blocks = 0;
    std::uint64_t bytes = 0;
};

// The category and size as they were at allocation, so that release subtracts exactly what was
// added.
struct LiveCatmemBlock {
    VosCatmemCategory* category = nullptr;
    std::size_t bytes = 0;
};

// live_blocks and the callers' handles point into categories, so categories may be appended but
// not removed or moved.
struct CatmemState {
    std::deque<VosCatmemCategory> categories;  // stable addresses, registration order
    std::unordered_map<const void*, LiveCatmemBlock> live_blocks;
    int failing_registers = 0;
    int failing_allocs = 0;
};

// Never destroyed: modules may release memory while the program exits.
PlainCounts& plain_counts() {
    static PlainCounts& counts = *new PlainCounts;
    return counts;
}

CatmemState& catmem() {
    static CatmemState& state = *new CatmemState;
    return state;
}

// Exact, case-sensitive match; null means that the name is still free.
VosCatmemCategory* find_category(std::string_view name) {
    for (VosCatmemCategory& category : catmem().categories)
        if (category.name == name) return &category;
    return nullptr;
}

// Compares addresses without reading through the handle, so an unknown pointer can be tested
// before anything dereferences it.
bool is_registered(const VosCatmemCategory* handle) {
    for (const VosCatmemCategory& category : catmem().categories)
        if (&category == handle) return true;
    return false;
}

// Takes one pending failure of a testing hook, if any.
bool take_failure(int& pending) {
    if (pending <= 0) return false;
    --pending;
    return true;
}

}  // namespace

void* allocate_block(std::size_t bytes, BlockKind kind) {
    // Keeps the addition of the header size below from wrapping round to a small allocation.
    if (bytes > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
    void* storage = std::malloc(sizeof(BlockHeader) + bytes);
    if (storage == nullptr) return nullptr;
    auto* header = static_cast<BlockHeader*>(storage);
    header->magic = live_magic;
    header->kind = kind;
    header->bytes = bytes;
    if (counts_as_plain(kind)) {
        ++plain_counts().blocks;
        plain_counts().bytes += bytes;
    }
    // The caller gets the address just past the header. A request for 0 bytes therefore still
    // yields a non-null pointer, and the payload is left uninitialised.
    return header + 1;
}

// BlockKind{} stands for "not a live block"; block_bytes and release_any_block rely on it matching
// no real kind.
BlockKind block_kind(const void* block) {
    if (block == nullptr) return BlockKind{};
    const BlockHeader* header = header_of(block);
    return header->magic == live_magic ? header->kind : BlockKind{};
}

std::size_t block_bytes(const void* block) {
    return block_kind(block) == BlockKind{} ? 0 : header_of(block)->bytes;
}

void release_block_storage(void* block) {
    if (block == nullptr) return;
    BlockHeader* header = header_of(block);
    if (header->magic != live_magic) {
        report(MessageKind::Kernel,
               {fmt::format("release of memory at {} that is not a live kernel block "
                            "(released twice, or never allocated by the kernel); left alone",
                            block)});
        return;
    }
    // The counts are adjusted while the header can still be read, before the storage goes back to
    // malloc.
    if (counts_as_plain(header->kind)) {
        --plain_counts().blocks;
        plain_counts().bytes -= header->bytes;
    }
    header->magic = released_magic;
    std::free(header);
}

char* allocate_text(std::string_view text) {
    // One byte more than the text, for the terminator, and that byte is counted too: "abc" adds 4
    // to the plain bytes.
    auto* copy = static_cast<char*>(allocate_block(text.size() + 1, BlockKind::Text));
    if (copy == nullptr) return nullptr;
    // An empty view may carry a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

void release_any_block(void* block, const char* operation) {
    if (block == nullptr) return;
    // The cases return, so the report below is reached only when block_kind found no live kind.
    switch (block_kind(block)) {
    case BlockKind::Plain:
    case BlockKind::Text: release_block_storage(block); return;
    case BlockKind::List: destroy_list(block); return;
    case BlockKind::Packet: destroy_packet(block); return;
    case BlockKind::Catmem: Vos_Catmem_Dealloc(block); return;
    }
    report(MessageKind::Kernel,
           {fmt::format("{}: memory at {} is not a live kernel block (released twice, or "
                        "never allocated by the kernel); left alone",
                        operation, block)});
}

// Looks the address up in the map and reads nothing in front of it, unlike block_bytes. A pointer
// into the middle of a block gives 0.
std::size_t catmem_block_bytes(const void* block) {
    const auto& live = catmem().live_blocks;
    const auto found = live.find(block);
    return found == live.end() ? 0 : found->second.bytes;
}

// A copy of the counts at this moment. Sizes are payload bytes without headers, and categories
// with no live block are left out.
MemoryReport memory_report() {
    MemoryReport report;
    for (const VosCatmemCategory& category : catmem().categories)
        if (category.blocks != 0)
            report.categories.push_back({category.name, category.blocks, category.bytes});
    report.plain_blocks = plain_counts().blocks;
    report.plain_bytes = plain_counts().bytes;
    return report;
}

}  // namespace cpchsim::detail

namespace cpchsim::testing {

// Replaces what was pending instead of adding to it. With n = 2 the next two registrations fail
// and the third proceeds.
void fail_next_catmem_registers(int n) { detail::catmem().failing_registers = n < 0 ? 0 : n; }

void fail_next_catmem_allocs(int n) { detail::catmem().failing_allocs = n < 0 ? 0 : n; }

MemoryReport memory_report() { return detail::memory_report(); }

}  // namespace cpchsim::testing

using cpchsim::MessageKind;
using namespace cpchsim::detail;

extern "C" {

void* prim_prg_mem_alloc(int bytes) {
    if (bytes < 0) return nullptr;
    return allocate_block(static_cast<std::size_t>(bytes), BlockKind::Plain);
}

void prim_prg_mem_free(void* block) { release_any_block(block, "prim_prg_mem_free"); }

void prg_mem_free(void* block) { release_any_block(block, "prg_mem_free"); }

int Vos_Catmem_Register(const char* name, int size, VosProcedure /*procedure*/, VosCatmemHandle* handle) {
    // Taken before the arguments are checked, so a call that would be refused anyway also uses up
    // a pending failure.
    if (take_failure(catmem().failing_registers)) return -1;
    if (name == nullptr || handle == nullptr || size < 0) return -1;
    // Registering the same name with the same size again is allowed and gives back the same
    // handle. On refusal, *handle is left unwritten.
    if (VosCatmemCategory* existing = find_category(name)) {
        if (existing->size != size) {
            // Handing out the old size would let the caller overrun its blocks.
            report(MessageKind::Kernel,
                   {fmt::format("Vos_Catmem_Register: category \"{}\" is registered with "
                                "size {}, not {}; refused",
                                name, existing->size, size)});
            return -1;
        }
        *handle = existing;
        return 0;
    }
    VosCatmemCategory& category = catmem().categories.emplace_back();
    category.name = name;
    category.size = size;
    *handle = &category;
    return 0;
}

void* Vos_Catmem_Alloc(VosCatmemHandle handle, int count) {
    if (take_failure(catmem().failing_allocs)) return nullptr;
    // A count of 0 is refused, though a category of size 0 is accepted and gives blocks of 0
    // bytes.
    if (handle == nullptr || count <= 0 || !is_registered(handle)) return nullptr;
    const auto size = static_cast<std::uint64_t>(handle->size);
    const auto bytes = size * static_cast<std::uint64_t>(count);  // both < 2^31: no overflow
    void* block = allocate_block(static_cast<std::size_t>(bytes), BlockKind::Catmem);
    if (block == nullptr) return nullptr;
    // Zeroed, so that a word the model never wrote reads as null: the end of
    // a run scans process blocks for the packets they still hold.
    std::memset(block, 0, static_cast<std::size_t>(bytes));
    // Recorded only once the storage exists, so a failed allocation leaves map and counts alone.
    // Size 24 with count 10 adds 1 block and 240 bytes.
    catmem().live_blocks[block] = {handle, static_cast<std::size_t>(bytes)};
    ++handle->blocks;
    handle->bytes += bytes;
    return block;
}

void Vos_Catmem_Dealloc(void* block) {
    if (block == nullptr) return;
    auto& live = catmem().live_blocks;
    // The map decides whether the block is live, so the memory before an unknown pointer is not
    // read here.
    const auto found = live.find(block);
    if (found == live.end()) {
        report(MessageKind::Kernel,
               {fmt::format("Vos_Catmem_Dealloc: memory at {} is not a live block of "
                            "categorised memory (released twice, or never allocated); left alone",
                            block)});
        return;
    }
    // Category and size are taken from the entry before erase, which invalidates found.
    VosCatmemCategory* category = found->second.category;
    --category->blocks;
    category->bytes -= found->second.bytes;
    live.erase(found);
    release_block_storage(block);
}

void Vos_Vnop(void) {}

}  // extern "C"
