// The function-call stack area, its lookup variables and the error reports
// and program end that read it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cpchsim/host.hpp"
#include "cpchsim/host_testing.hpp"
#include "cpchsim_kernel.h"
#include "detached_sink_recorder.hpp"
#include "probe_fixture.hpp"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The calling thread's stack area, by the same choice of lookup that VosS_Mt_Multiple_Threads
// selects: the thread-specific value under the key when the flag is set, the plain global when it
// is 0. StackRecord dereferences the result at once, so it must not be null on the thread that
// pushes.
FstackArea* area() {
    return VosS_Mt_Multiple_Threads != 0 ? static_cast<FstackArea*>(pthread_getspecific(VosS_Thread_Data_Key))
                                         : VosS_Single_Thread_Local_Data_Ptr;
}

// Pushes a record the way a model's entry point does, and pops it when done.
class StackRecord {
public:
    // The depth before the push picks the slot, so the first record goes to slot 0, and a push at
    // depth FSTACK_SLOT_COUNT wraps round to slot 0 and replaces the oldest record. The depth
    // stored in the record is the one after the push and so counts from 1. Only the tag's address
    // is kept, so the tag must outlive the record.
    explicit StackRecord(FstackTag& tag) : area_(area()) {
        const std::uint32_t slot = area_->depth % FSTACK_SLOT_COUNT;
        record_ = &area_->records[slot];
        area_->slots[slot] = record_;
        record_->depth = ++area_->depth;
        record_->tag = &tag;
        record_->call_number = ++tag.call_count;
        record_->line = 1;
    }
    // Lowers the depth and leaves slot and record as they are, so records have to go in the
    // reverse order of their making for the depth to match those still alive.
    ~StackRecord() { --area_->depth; }
    StackRecord(const StackRecord&) = delete;
    StackRecord& operator=(const StackRecord&) = delete;

private:
    FstackArea* area_;
    FstackRecord* record_;
};

// The lines of a report that follow its stack heading.
std::vector<std::string> stack_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    bool in_stack = false;
    for (const std::string& line : lines) {
        // Tested before the heading check, so the heading itself is left out and each later line
        // is kept. A report without the heading gives an empty list.
        if (in_stack) out.push_back(line);
        if (line.starts_with("Function-call stack")) in_stack = true;
    }
    return out;
}

TEST(CallStackArea, IsFoundAsTheModelsLookItUp) {
    EXPECT_EQ(VosS_Mt_Multiple_Threads, 0);
    ASSERT_NE(VosS_Single_Thread_Local_Data_Ptr, nullptr);
    // The tests run on the thread that loaded the kernel.
    EXPECT_EQ(pthread_getspecific(VosS_Thread_Data_Key), VosS_Single_Thread_Local_Data_Ptr);
    EXPECT_EQ(VosS_Single_Thread_Local_Data_Ptr->depth, 0u);
    // Starts as its own address, which is not null, so the null check below passes only if the
    // other thread has really stored what it found.
    void* on_other_thread = &on_other_thread;
    std::thread([&] { on_other_thread = pthread_getspecific(VosS_Thread_Data_Key); }).join();
    EXPECT_EQ(on_other_thread, nullptr);
    for (const char* text : {VosI_Package_String, VosS_Fstack_Std_Err_String, VosS_Fstack_Abnml_Err_String})
        EXPECT_NE(std::string(text), "");
}

TEST(CallStackReports, RecordLeftBehindNamesTheFunctionAndTheStack) {
    DetachedSinkRecorder sink;
    FstackTag outer{"umts_source () [init enter execs]", 0};
    FstackTag inner{"inner_helper ()", 0};
    {
        StackRecord a(outer);
        StackRecord b(inner);
        // Called while both records are alive, since the report lists the stack as it stands at
        // the call. The arguments 0 and 1 come out as record depth 1 and stack depth 2.
        Vos_Error_Print_Fstack_Size(1, VosI_Package_String, VosS_Fstack_Std_Err_String, outer.name, 0, 1,
                                    area()->slots);
    }
    EXPECT_EQ(area()->depth, 0u);
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].operation, "Vos_Error_Print_Fstack_Size");
    const std::string text = sink.text();
    EXPECT_THAT(text, HasSubstr(VosI_Package_String));
    EXPECT_THAT(text, HasSubstr(VosS_Fstack_Std_Err_String));
    EXPECT_THAT(text, HasSubstr("Function: umts_source () [init enter execs]"));
    EXPECT_THAT(text, HasSubstr("Record depth: 1, stack depth: 2"));
    EXPECT_THAT(stack_lines(sink.calls[0].lines),
                ElementsAre("  1: umts_source () [init enter execs]", "  2: inner_helper ()"));
}

TEST(CallStackReports, TooManyPopsReportsPackageAndMessage) {
    DetachedSinkRecorder sink;
    Vos_Error_Print(1, VosI_Package_String, VosS_Fstack_Abnml_Err_String, nullptr, nullptr);
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].operation, "Vos_Error_Print");
    EXPECT_THAT(sink.calls[0].lines[0], HasSubstr(VosS_Fstack_Abnml_Err_String));
    EXPECT_THAT(sink.calls[0].lines, Contains("Function-call stack: empty"));
}

TEST(CallStackReports, DeeperThanTheSlotsListsTheRecordsThatStillExist) {
    DetachedSinkRecorder sink;
    std::vector<FstackTag> tags;
    for (int i = 0; i < FSTACK_SLOT_COUNT + 6; ++i) tags.push_back({nullptr, 0});
    std::vector<std::string> names;
    for (std::size_t i = 0; i < tags.size(); ++i)
        names.push_back(std::string(1, 'f').append(std::to_string(i)));
    // Names are attached only once the vector of strings is complete: growing it can move the
    // strings, and a short string's characters move with it, which would leave earlier c_str()
    // pointers dangling.
    for (std::size_t i = 0; i < tags.size(); ++i) tags[i].name = names[i].c_str();
    {
        // StackRecord can be neither copied nor moved, so the vector holds pointers. They are
        // popped from the back, last pushed first, as the destructor needs.
        std::vector<std::unique_ptr<StackRecord>> records;
        for (FstackTag& tag : tags) records.push_back(std::make_unique<StackRecord>(tag));
        EXPECT_EQ(area()->depth, FSTACK_SLOT_COUNT + 6u);
        Vos_Error_Print(1, VosI_Package_String, VosS_Fstack_Abnml_Err_String, nullptr, nullptr);
        while (!records.empty()) records.pop_back();
    }
    ASSERT_EQ(sink.calls.size(), 1u);
    const std::vector<std::string> stack = stack_lines(sink.calls[0].lines);
    ASSERT_EQ(stack.size(), static_cast<std::size_t>(FSTACK_SLOT_COUNT));
    // The last six pushes, f1024 to f1029, wrapped into slots 0 to 5 and replaced f0 to f5. The
    // listing therefore starts at f6, is numbered afresh from 1, and ends with f1029 as entry
    // 1024.
    EXPECT_EQ(stack.front(), "  1: f6");
    EXPECT_EQ(stack.back(), "  1024: f1029");
}

using CallStackInARun = ProbeRun;

TEST_F(CallStackInARun, ReportsAndProgramEndReachTheRun) {
    int ends = 0;
    cpchsim::set_end_program_handler([&](const cpchsim::RunResults&) { ++ends; });
    // Static, so that the lambda below can use it without a capture.
    static FstackTag tag{"probe_model ()", 0};
    add("faulty", at_begin([](probe::Block&) {
            StackRecord record(tag);
            Vos_Error_Print_Fstack_Size(1, VosI_Package_String, VosS_Fstack_Std_Err_String, tag.name, 0, 0,
                                        area()->slots);
            Vos_End_Program();
        }));
    const cpchsim::RunResults& results = run();
    // The handler holds a reference to the local count, so it is removed before that count goes
    // out of scope.
    cpchsim::set_end_program_handler({});
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(results.end, cpchsim::RunEnd::Error);
    ASSERT_EQ(count_kind(results, cpchsim::MessageKind::StackError), 1);
    EXPECT_THAT(all_text(results), HasSubstr("  1: probe_model ()"));
}

}  // namespace
