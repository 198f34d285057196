// Packets, their fields, copies, streams and the end-of-run packet report.
#include <gmock/gmock.h>

#include <cstring>

#include "probe_fixture.hpp"

using cpchsim::MessageKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Packets = ProbeRun;

TEST_F(Packets, FieldsFollowTheirDeclaredTypes) {
    static std::int32_t id = 0;
    static double time = 0.0;
    add("a", at_begin([](probe::Block&) {
            PrimPacket* pk = prim_pk_create_fmt("probe_packet");
            prim_pk_nfd_set(pk, "id", 7);
            prim_pk_nfd_set(pk, "time", 2.5);
            prim_pk_nfd_get(pk, "id", &id);
            prim_pk_nfd_get(pk, "time", &time);
            prim_pk_destroy(pk);
        }));
    const auto& results = run();
    EXPECT_EQ(id, 7);
    EXPECT_EQ(time, 2.5);
    EXPECT_EQ(results.model_errors, 0u);
}

TEST_F(Packets, UnknownFieldIsAModelErrorAndWritesNothing) {
    static double untouched = -1.0;
    static std::int32_t id = -1;
    add("a", at_begin([](probe::Block&) {
            PrimPacket* pk = prim_pk_create_fmt("probe_packet");
            prim_pk_nfd_set(pk, "colour", 3);
            prim_pk_nfd_get(pk, "colour", &untouched);
            prim_pk_nfd_get(pk, "id", &id);  // the bad set wrote no field
            prim_pk_destroy(pk);
        }));
    const auto& results = run();
    EXPECT_EQ(untouched, -1.0);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(results.model_errors, 2u);
    ASSERT_FALSE(results.messages.empty());
    const auto& m = results.messages.front();
    EXPECT_EQ(m.kind, MessageKind::ModelError);
    EXPECT_EQ(m.process, "a");
    EXPECT_THAT(m.lines.at(0), HasSubstr("'probe_packet'"));
    EXPECT_THAT(m.lines.at(0), HasSubstr("'colour'"));
    EXPECT_THAT(m.lines.at(0), HasSubstr("process 'a'"));
}

// Field names are remembered by pointer; a caller may reuse one buffer for
// several names, and a packet may be destroyed after its fields were found.
TEST_F(Packets, ReusedNameBufferAndDestroyedPacketAreNotTakenOnTrust) {
    static std::int32_t id = 0;
    static double time = 0.0;
    static double untouched = -1.0;
    static std::int32_t after_destroy = -1;
    add("a", at_begin([](probe::Block&) {
            PrimPacket* pk = prim_pk_create_fmt("probe_packet");
            char name[16];
            std::strcpy(name, "id");
            prim_pk_nfd_set(pk, name, 7);
            std::strcpy(name, "time");
            prim_pk_nfd_set(pk, name, 2.5);
            std::strcpy(name, "id");
            prim_pk_nfd_get(pk, name, &id);
            std::strcpy(name, "time");
            prim_pk_nfd_get(pk, name, &time);
            std::strcpy(name, "colour");
            prim_pk_nfd_get(pk, name, &untouched);
            prim_pk_nfd_set(pk, name, 1.0);
            prim_pk_nfd_get(pk, "id", &after_destroy);
            prim_pk_destroy(pk);
            after_destroy = -1;
            prim_pk_nfd_get(pk, "id", &after_destroy);
            prim_pk_nfd_set(pk, "id", 9);
        }));
    const auto& results = run();
    EXPECT_EQ(id, 7);
    EXPECT_EQ(time, 2.5);
    EXPECT_EQ(untouched, -1.0);
    EXPECT_EQ(after_destroy, -1);
    ASSERT_EQ(results.model_errors, 4u);
    EXPECT_THAT(results.messages.at(0).lines.at(0), HasSubstr("'colour'"));
    EXPECT_THAT(results.messages.at(1).lines.at(0), HasSubstr("'colour'"));
    EXPECT_THAT(results.messages.at(2).lines.at(0), HasSubstr("already destroyed"));
    EXPECT_THAT(results.messages.at(3).lines.at(0), HasSubstr("already destroyed"));
}

TEST_F(Packets, UnknownFormatGivesNull) {
    static PrimPacket* made = reinterpret_cast<PrimPacket*>(1);
    add("a", at_begin([](probe::Block&) { made = prim_pk_create_fmt("no_such_format"); }));
    run();
    EXPECT_EQ(made, nullptr);
}

TEST_F(Packets, CopyIsIndependentOfItsOriginal) {
    static std::int32_t copy_id = 0, original_id = 0;
    static double copy_time = 0.0;
    add("a", at_begin([](probe::Block&) {
            PrimPacket* original = prim_pk_create_fmt("probe_packet");
            prim_pk_nfd_set(original, "id", 1);
            prim_pk_nfd_set(original, "time", 0.25);
            PrimPacket* copy = prim_pk_copy(original);
            prim_pk_nfd_set(original, "id", 2);
            prim_pk_destroy(original);
            prim_pk_nfd_get(copy, "id", &copy_id);
            prim_pk_nfd_get(copy, "time", &copy_time);
            PrimPacket* reused = prim_pk_create_fmt("probe_packet");  // may reuse the original's storage
            prim_pk_nfd_set(reused, "id", 3);
            prim_pk_nfd_get(copy, "id", &original_id);
            prim_pk_destroy(reused);
            prim_pk_destroy(copy);
        }));
    const auto& results = run();
    EXPECT_EQ(copy_id, 1);
    EXPECT_EQ(copy_time, 0.25);
    EXPECT_EQ(original_id, 1);
    EXPECT_EQ(results.packets.created, 3u);
    EXPECT_EQ(results.packets.destroyed, 3u);
}

TEST_F(Packets, DestroyingTwiceIsAModelErrorNotACorruption) {
    add("a", at_begin([](probe::Block&) {
            PrimPacket* pk = prim_pk_create_fmt("probe_packet");
            prim_pk_destroy(pk);
            prim_pk_destroy(pk);
            PrimPacket* first = prim_pk_create_fmt("probe_packet");
            PrimPacket* second = prim_pk_create_fmt("probe_packet");
            EXPECT_NE(first, second);
            prim_pk_destroy(first);
            prim_pk_destroy(second);
        }));
    const auto& results = run();
    EXPECT_EQ(results.model_errors, 1u);
    EXPECT_EQ(results.packets.destroyed, 3u);
}

using Streams = ProbeRun;

TEST_F(Streams, SentPacketsArriveInOrderWithAStreamInterrupt) {
    static std::vector<std::int32_t> received;
    static bool extra_was_null = false;
    received.clear();
    add("src", at_begin([](probe::Block&) {
            for (std::int32_t id : {10, 11}) {
                PrimPacket* pk = prim_pk_create_fmt("probe_packet");
                prim_pk_nfd_set(pk, "id", id);
                prim_pk_send(pk, 1);
            }
        }));
    add("dst", [](probe::Block&) {
        if (prim_intrpt_type() != PRIM_INTRPT_STRM) return;
        PrimPacket* pk = prim_pk_get(prim_intrpt_strm());
        std::int32_t id = 0;
        prim_pk_nfd_get(pk, "id", &id);
        received.push_back(id);
        prim_pk_destroy(pk);
        if (received.size() == 2) extra_was_null = prim_pk_get(2) == nullptr && prim_pk_get(0) == nullptr;
    });
    connect(0, 1, 1, 2);
    const auto& results = run();
    EXPECT_THAT(received, ElementsAre(10, 11));
    EXPECT_TRUE(extra_was_null);
    const auto arrivals = probe::of_type(PRIM_INTRPT_STRM);
    ASSERT_EQ(arrivals.size(), 2u);
    for (const auto& a : arrivals) {
        EXPECT_EQ(a.id, 2);
        EXPECT_EQ(a.stream, 2);
        EXPECT_EQ(a.time, 0.0);
    }
    EXPECT_EQ(results.packets.destroyed, 2u);
}

TEST_F(Streams, UnconnectedOutputDestroysPacketsAndWarnsOncePerStream) {
    add("src", at_begin([](probe::Block&) {
            for (int out : {4, 4, 4, 5}) prim_pk_send(prim_pk_create_fmt("probe_packet"), out);
        }));
    const auto& results = run();
    EXPECT_EQ(count_kind(results, MessageKind::Kernel), 2);
    EXPECT_EQ(results.warnings, 2u);
    EXPECT_THAT(all_text(results), HasSubstr("output stream 4"));
    EXPECT_EQ(results.packets.created, 4u);
    EXPECT_EQ(results.packets.destroyed, 4u);
}

TEST_F(Streams, BadConnectionsAreRefused) {
    add("a");
    add("b");
    connect(0, 0, 1, 0);
    EXPECT_THROW(connect(0, 0, 1, 1), cpchsim::SetupError);  // output connected twice
    EXPECT_THROW(connect(0, 1, 2, 0), cpchsim::SetupError);  // no process 2
    EXPECT_THROW(connect(0, -1, 1, 0), cpchsim::SetupError);
    EXPECT_NO_THROW(connect(1, 0, 1, 0));  // a second feed into one input
}

// One packet of each fate: held in the block, held through a list in the
// block, waiting in a stream, lost by the model, destroyed.
TEST_F(Packets, ReportSortsLivePacketsByWhereTheyAreAtTheEnd) {
    static PrgList* list = nullptr;
    add("holder", at_begin([](probe::Block& block) {
            block.held[1] = prim_pk_create_fmt("probe_packet");
            block.list = prg_list_create();
            list = block.list;
            prg_list_insert(block.list, prim_pk_create_fmt("probe_packet"), -2);
            prim_pk_create_fmt("probe_packet");  // forgotten
            prim_pk_destroy(prim_pk_create_fmt("probe_packet"));
            prim_pk_send(prim_pk_create_fmt("probe_packet"), 0);
        }));
    add("deaf");  // never takes its packet
    connect(0, 0, 1, 0);
    const auto& results = run();
    EXPECT_EQ(results.packets.created, 5u);
    EXPECT_EQ(results.packets.destroyed, 1u);
    EXPECT_EQ(results.packets.held_by_models, 2u);
    EXPECT_EQ(results.packets.in_streams, 1u);
    EXPECT_EQ(results.packets.never_destroyed, 1u);
    // Lists outlive runs; freeing this one destroys its packet through the run.
    prg_list_free(list);
    prg_mem_free(list);
    drop();  // reclaims the rest (the sanitizer build checks for leaks)
}
