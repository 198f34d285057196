// Helpers shared by the support services' own files (memory, lists, texts).
#pragma once

#include <cstddef>

namespace cpchsim::detail {

// Releases any kernel block by its kind: plain and text memory freed, lists
// destroyed (not their elements), packets destroyed, categorised blocks
// returned to their category. Null does nothing; anything that is not a live
// kernel block is reported (naming the operation) and left alone.
void release_any_block(void* block, const char* operation);

// The payload size of a live kernel block; 0 for anything else.
std::size_t block_bytes(const void* block);

// Destroys a list block (its elements are left alone).
void destroy_list(void* list);

}  // namespace cpchsim::detail
