// A run record read straight from its bytes (MessagePack of the record's JSON
// document, as to_bytes() writes it) without building the document first:
// the coordinator reads one record per run, and the document cost it most of
// its time per run. Keys may come in any order and unknown keys are skipped;
// a missing key, a value of the wrong type or bytes cut short throw
// std::runtime_error.
#pragma once

#include <string_view>

#include <cpchsim/study/job.hpp>

namespace cpchsim::study {

RunRecord read_record(std::string_view bytes);

}  // namespace cpchsim::study
