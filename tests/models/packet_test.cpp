// The access packet's emission-time ordering and the module's exported names.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "model_test_support.hpp"
#include "umts_packet.hpp"

namespace cpchsim::models_test {
namespace {

// The comparator is checked inside a scripted action because packets are created and filled
// through kernel calls while the simulation runs. The exact values -1, 0 and 1 are pinned, not
// just their signs.
TEST(EmissionTimeCompare, OrdersByEmissionTimeAndEqualTimesCompareEqual) {
    ScriptedRun run([] {
        RunConfig config;
        config.duration = 1.0;
        return config;
    }());
    run.add_script();
    // Set by the action's last statement. If the action never ran, no comparison would be
    // evaluated and the test would pass without this flag.
    bool checked = false;
    run.script.actions.emplace_back(0.5, [&] {
        const auto with_time = [](double time) {
            PrimPacket* packet = prim_pk_create_fmt("umts_packet");
            prim_pk_nfd_set(packet, "emission_time", time);
            return packet;
        };
        PrimPacket* early = with_time(1.0);
        // A second packet with the same time, so the 0 has to come from equal times and not from
        // comparing a packet with itself; late against late covers that case.
        PrimPacket* same = with_time(1.0);
        PrimPacket* late = with_time(2.0);
        EXPECT_EQ(umts::emission_time_compare(early, late), -1);
        EXPECT_EQ(umts::emission_time_compare(late, early), 1);
        EXPECT_EQ(umts::emission_time_compare(early, same), 0);
        EXPECT_EQ(umts::emission_time_compare(same, early), 0);
        EXPECT_EQ(umts::emission_time_compare(late, late), 0);
        for (PrimPacket* packet : {early, same, late}) prim_pk_destroy(packet);
        checked = true;
    });
    run.run();
    EXPECT_TRUE(checked);
}

// The sort keeps the times it read only while it runs: a later sort, and a
// comparison outside any sort, read the times the packets have by then.
TEST(SortByEmissionTime, EachSortReadsTheTimesThePacketsHaveThen) {
    // The action fills the three locals below by reference during the run, and they are compared
    // once it has ended.
    ScriptedRun run([] {
        RunConfig config;
        config.duration = 1.0;
        return config;
    }());
    run.add_script();
    std::vector<double> first_order;
    std::vector<double> second_order;
    int compared_after = 0;
    run.script.actions.emplace_back(0.5, [&] {
        PrgList* list = prg_list_create();
        // Keeps creation order whatever the sorts do to the list, so packets[0] is still the one
        // that began at 2.0.
        std::vector<PrimPacket*> packets;
        // Two packets: the second sort's first comparison is the pair the
        // first sort compared last.
        for (const double time : {2.0, 1.0}) {
            PrimPacket* packet = prim_pk_create_fmt("umts_packet");
            prim_pk_nfd_set(packet, "emission_time", time);
            prg_list_insert(list, packet, -2);
            packets.push_back(packet);
        }
        const auto times_in_order = [&] {
            std::vector<double> times;
            for (int i = 0; i < prg_list_size(list); ++i) {
                times.push_back(
                    umts::double_field(static_cast<PrimPacket*>(prg_list_access(list, i)), "emission_time"));
            }
            return times;
        };
        umts::sort_by_emission_time(list);
        first_order = times_in_order();
        // Every packet moves to the other end of the order.
        for (PrimPacket* packet : packets) {
            // 2.0 becomes 8.0 and 1.0 becomes 9.0, which reverses the order. A sort reusing the
            // earlier times would leave the list as it was and give 9.0, 8.0.
            prim_pk_nfd_set(packet, "emission_time", 10.0 - umts::double_field(packet, "emission_time"));
        }
        umts::sort_by_emission_time(list);
        second_order = times_in_order();
        // This packet stood at 8.0 in the second sort. Against 9.0, a remembered time would give
        // -1, the current one gives 1.
        prim_pk_nfd_set(packets[0], "emission_time", 9.5);
        compared_after = umts::emission_time_compare(packets[0], packets[1]);
        // The list's own memory goes last, since prg_list_free still needs the list.
        prg_list_free(list);
        prg_mem_free(list);
    });
    run.run();
    EXPECT_EQ(first_order, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(second_order, (std::vector<double>{8.0, 9.0}));
    EXPECT_EQ(compared_after, 1);  // 9.5 against 9.0
}

// The dynamic symbols the module defines: the process models' entry points
// and the distribution functions, nothing else.
TEST(ModuleExports, ExactlyTheEntryPointsAndDistributionFunctions) {
    const std::string command = "nm -D --defined-only '" + module_path() + "'";
    // The deleter closes the pipe on every way out of the test.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    // Null means the command could not be started. If the shell starts but nm fails, the exported
    // set stays empty and the final comparison fails instead.
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::istringstream fields(line);
        std::string address, kind, name;
        // Lines with fewer than three fields are skipped.
        if (fields >> address >> kind >> name) exported.insert(name);
    }

    std::set<std::string> expected;
    // Two models with five suffixes give ten names; the empty suffix yields the bare model name.
    for (const char* model : {"umts_source", "umts_queue_cpch"})
        for (const char* suffix : {"", "_init", "_diag", "_terminate", "_svar"})
            expected.insert(std::string(model) + suffix);
    for (const char* name :
         {"oms_dist_outcome", "oms_dist_load_from_file", "oms_dist_scripted_file_outcome",
          "oms_dist_exponential_outcome", "oms_dist_pareto_outcome", "oms_dist_smoothed_pareto_outcome",
          "oms_dist_smoothed_pareto_first_outcome", "oms_dist_normal_box_mueller_outcome",
          "oms_dist_lognormal_parameters_get", "oms_dist_lognormal_from_normal_outcome",
          "oms_dist_mean_compute", "oms_dist_variance_compute", "oms_dist_load_from_string",
          "oms_dist_scaled_load_from_string", "oms_dist_load", "oms_dist_destroy", "oms_dist_parameters_get"})
        expected.insert(name);
    // Set equality fails on a missing name and on an extra one, so a new export must also be
    // listed here.
    EXPECT_EQ(exported, expected);
}

}  // namespace
}  // namespace cpchsim::models_test
