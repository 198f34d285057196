// Packets, their fields, copies, streams and the end-of-run packet report.
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "probe_fixture.hpp"

using cpchsim::MessageKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Packets = ProbeRun;

// Covers the plain path: an int field and a double field are set, read back into variables of the
// same type, and checked after the run.
TEST_F(Packets, FieldsFollowTheirDeclaredTypes) {
    // The hook is a lambda without captures, so it reaches these variables only because they are
    // static. It fills them during the run and the checks read them after run() has returned.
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
    // The hook never writes -1.0 itself, so finding it after the run shows that the failed get
    // left its destination alone. The id below starts at -1 for the opposite reason: it has to
    // become 0, the value a new packet starts with, which proves that the last get ran.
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
    // One error comes from the set of "colour" and one from the get; the get of "id" adds none.
    EXPECT_EQ(results.model_errors, 2u);
    ASSERT_FALSE(results.messages.empty());
    const auto& m = results.messages.front();
    EXPECT_EQ(m.kind, MessageKind::ModelError);
    EXPECT_EQ(m.process, "a");
    // The first message belongs to the set, and its first line has to name the packet's format,
    // the field asked for and the calling process.
    EXPECT_THAT(m.lines.at(0), HasSubstr("'probe_packet'"));
    EXPECT_THAT(m.lines.at(0), HasSubstr("'colour'"));
    EXPECT_THAT(m.lines.at(0), HasSubstr("process 'a'"));
}

// A null field name is the caller's fault: one model error per call and
// nothing written or read, on a format that has remembered no name yet and
// on one whose tables hold names (a null name matches none of their empty
// slots).
TEST_F(Packets, NullFieldNameIsAModelErrorAndTouchesNoField) {
    static std::int32_t id_first = -1, id_later = -1, got = -1;
    static double time_later = -1.0;
    add("a", at_begin([](probe::Block&) {
            PrimPacket* pk = prim_pk_create_fmt("probe_packet");
            prim_pk_nfd_set(pk, nullptr, 5);
            // Read before a valid name has been used on this packet, so a 5 stored by the null set
            // would still be visible here.
            prim_pk_nfd_get(pk, "id", &id_first);
            prim_pk_nfd_set(pk, "id", 1);
            prim_pk_nfd_set(pk, "time", 1.5);
            char name[8];
            std::strcpy(name, "id");
            prim_pk_nfd_get(pk, name, &id_later);  // a name by its text, remembered too
            // Tried with an int and with a double because the fields now hold 1 and 1.5: a null
            // name taken for either field would show up below as a changed value.
            prim_pk_nfd_set(pk, nullptr, 7);
            prim_pk_nfd_set(pk, nullptr, 7.5);
            prim_pk_nfd_get(pk, nullptr, &got);
            prim_pk_nfd_get(pk, "id", &id_later);
            prim_pk_nfd_get(pk, "time", &time_later);
            prim_pk_destroy(pk);
        }));
    const auto& results = run();
    EXPECT_EQ(id_first, 0) << "a null name wrote a field before any name was remembered";
    EXPECT_EQ(id_later, 1) << "a null name wrote a field once names were remembered";
    EXPECT_EQ(time_later, 1.5);
    EXPECT_EQ(got, -1) << "a null name read a field";
    // The set of 5, the sets of 7 and 7.5 and the null get make four; the valid calls between them
    // add nothing.
    ASSERT_EQ(results.model_errors, 4u);
    for (const auto& m : results.messages) {
        EXPECT_EQ(m.kind, MessageKind::ModelError);
        EXPECT_THAT(m.lines.at(0), HasSubstr("no field '(null)'"));
    }
}

// Destroyed packets' storage makes later packets: each new packet starts
// with every field at zero, whatever its storage held.
TEST_F(Packets, NewPacketsStartAtZeroWhateverTheirStorageHeld) {
    // Stays at -1 unless the hook reaches its second half, so a hook that never ran cannot pass as
    // "no packet kept a field".
    static int not_zero = -1;
    add("a", at_begin([](probe::Block&) {
            std::vector<PrimPacket*> made;
            for (int i = 0; i < 4; ++i) {
                PrimPacket* pk = prim_pk_create_fmt("probe_packet");
                prim_pk_nfd_set(pk, "id", 7 + i);
                prim_pk_nfd_set(pk, "time", 2.5);
                made.push_back(pk);
            }
            for (PrimPacket* pk : made) prim_pk_destroy(pk);
            made.clear();
            not_zero = 0;
            // Five packets are live together here while only four were destroyed, so at least one
            // of them cannot come from that storage. Both reused and other storage are therefore
            // covered.
            for (int i = 0; i < 5; ++i) {
                PrimPacket* pk = prim_pk_create_fmt("probe_packet");
                std::int32_t id = -1;
                double time = -1.0;
                prim_pk_nfd_get(pk, "id", &id);
                prim_pk_nfd_get(pk, "time", &time);
                // The locals start at -1, so a get that writes nothing counts as a failure too, as
                // does a leftover id of 7 to 10 or a leftover time of 2.5.
                not_zero += id != 0 || time != 0.0 ? 1 : 0;
                made.push_back(pk);
            }
            for (PrimPacket* pk : made) prim_pk_destroy(pk);
        }));
    const auto& results = run();
    EXPECT_EQ(not_zero, 0) << "new packets that kept a field of a destroyed one";
    EXPECT_EQ(results.model_errors, 0u);
    EXPECT_EQ(results.packets.created, 9u);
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
            // The address stays the same while the text changes from "id" to "time" and back, then
            // to "colour". A look-up that went by the pointer alone would put 2.5 into "id" and
            // would find a field for "colour".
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
            // Reads 7 while the packet is alive, so this name has already been found once for it.
            // The variable then goes back to -1, and a value read out of the destroyed packet
            // would replace that.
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
    // The order is fixed by the hook: get and set of "colour", then get and set on the destroyed
    // packet. The count is asserted first because the checks below index the messages up to 3.
    ASSERT_EQ(results.model_errors, 4u);
    EXPECT_THAT(results.messages.at(0).lines.at(0), HasSubstr("'colour'"));
    EXPECT_THAT(results.messages.at(1).lines.at(0), HasSubstr("'colour'"));
    EXPECT_THAT(results.messages.at(2).lines.at(0), HasSubstr("already destroyed"));
    EXPECT_THAT(results.messages.at(3).lines.at(0), HasSubstr("already destroyed"));
}

// A name buffer that is not read-only is checked by its text on every use,
// wherever it lies: writable static memory of the program, or the heap.
namespace {
// Writable memory with static storage, unlike a string literal; 16 bytes hold "time" and its
// terminator with room to spare.
char static_name[16];
// One place a name buffer can lie: name becomes the suffix of the test's name, and buffer returns
// the start of the memory. A plain function pointer is enough because the lambdas given for it
// capture nothing.
struct NameBuffer {
    const char* name;
    char* (*buffer)();
};
}  // namespace

class NameBufferReused : public ProbeRun, public ::testing::WithParamInterface<NameBuffer> {};

TEST_P(NameBufferReused, ForAnotherNameReachesTheOtherField) {
    static char* (*buffer)() = nullptr;
    static std::int32_t id = 0;
    static double time = 0.0;
    // Copied into a static before the run so that the captureless hook can call it; assigned anew
    // for each parameter, since the static outlives the test.
    buffer = GetParam().buffer;
    add("a", at_begin([](probe::Block&) {
            char* name = buffer();
            PrimPacket* pk = prim_pk_create_fmt("probe_packet");
            std::strcpy(name, "id");
            prim_pk_nfd_set(pk, name, 7);
            std::strcpy(name, "time");
            prim_pk_nfd_set(pk, name, 2.5);
            // "id" is read through a literal at another address, so the check does not depend on
            // the buffer that by now says "time". Had the second set gone to the first field, this
            // read would not give 7.
            prim_pk_nfd_get(pk, "id", &id);
            prim_pk_nfd_get(pk, name, &time);
            prim_pk_destroy(pk);
        }));
    const auto& results = run();
    EXPECT_EQ(id, 7);
    EXPECT_EQ(time, 2.5);
    EXPECT_EQ(results.model_errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(Places, NameBufferReused,
                         ::testing::Values(NameBuffer{"WritableStatic", [] { return static_name; }},
                                           NameBuffer{"Heap",
                                                      [] {
                                                          // Being static and never resized, the vector hands
                                                          // out the same valid address on each call until the
                                                          // program ends.
                                                          static std::vector<char> heap(16);
                                                          return heap.data();
                                                      }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Names in read-only memory at many addresses, more than the look-up table
// has slots, so that many share a slot and some find no room: each still
// reaches the field it names.
template <std::size_t Length>
constexpr std::array<std::array<char, Length>, 100> copies_of(const char (&name)[Length]) {
    // Each array element is a separate copy of the name, so one text becomes available at 100
    // different addresses.
    std::array<std::array<char, Length>, 100> copies{};
    // Length counts the terminating null, 3 for "id" and 5 for "time", so each copy is a complete
    // C string.
    for (auto& copy : copies) std::copy(name, name + Length, copy.begin());
    return copies;
}

TEST_F(Packets, ManyNamePointersEachReachTheirField) {
    static int wrong = 0;
    add("a", at_begin([](probe::Block&) {
            // Static constexpr data, so the copies keep their addresses through the whole hook and
            // their text cannot change.
            static constexpr auto ids = copies_of("id");
            static constexpr auto times = copies_of("time");
            PrimPacket* pk = prim_pk_create_fmt("probe_packet");
            // The second and third rounds present the same 200 addresses again, after all of them
            // have been seen and have competed for slots.
            for (std::size_t round = 0; round < 3; ++round) {
                for (std::size_t i = 0; i < ids.size(); ++i) {
                    prim_pk_nfd_set(pk, ids[i].data(), static_cast<int>(i));
                    // 37 shares no factor with 100, so the 100 values of i pick each copy once, in
                    // scattered order; i = 3 picks 111 % 100 = 11. The read below uses copy 3, so
                    // the value is mostly set through one address and read through another. The
                    // factor 53 does the same for the ids.
                    prim_pk_nfd_set(pk, times[(i * 37) % times.size()].data(), static_cast<double>(i) + 0.5);
                    std::int32_t id = -1;
                    double time = -1.0;
                    prim_pk_nfd_get(pk, ids[(i * 53) % ids.size()].data(), &id);
                    prim_pk_nfd_get(pk, times[i].data(), &time);
                    // Both values change with each i and differ from each other by 0.5, so a
                    // missed write or a mix-up of the two fields shows. For i = 3 the packet must
                    // hold 3 and 3.5.
                    wrong += id == static_cast<int>(i) && time == static_cast<double>(i) + 0.5 ? 0 : 1;
                }
            }
            prim_pk_destroy(pk);
        }));
    const auto& results = run();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(results.model_errors, 0u);
}

TEST_F(Packets, UnknownFormatGivesNull) {
    // Starts as a non-null pointer that is never dereferenced, so a null after the run must have
    // come from the create call.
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
            // Changes the original after the copy was taken; a copy sharing its fields would read
            // 2 instead of 1.
            prim_pk_nfd_set(original, "id", 2);
            prim_pk_destroy(original);
            prim_pk_nfd_get(copy, "id", &copy_id);
            prim_pk_nfd_get(copy, "time", &copy_time);
            PrimPacket* reused = prim_pk_create_fmt("probe_packet");  // may reuse the original's storage
            prim_pk_nfd_set(reused, "id", 3);
            // Reads the copy, not the original: the variable must be 1 again even though a newer
            // packet has just written 3, possibly into the storage the original gave up.
            prim_pk_nfd_get(copy, "id", &original_id);
            prim_pk_destroy(reused);
            prim_pk_destroy(copy);
        }));
    const auto& results = run();
    EXPECT_EQ(copy_id, 1);
    EXPECT_EQ(copy_time, 0.25);
    EXPECT_EQ(original_id, 1);
    // The copy counts as a created packet, next to the original and the later one.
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
            // If the second destroy had released the storage again, both of these packets could be
            // given the same memory.
            EXPECT_NE(first, second);
            prim_pk_destroy(first);
            prim_pk_destroy(second);
        }));
    const auto& results = run();
    EXPECT_EQ(results.model_errors, 1u);
    // The refused destroy is not counted: the three are pk, first and second.
    EXPECT_EQ(results.packets.destroyed, 3u);
}

using Streams = ProbeRun;

TEST_F(Streams, SentPacketsArriveInOrderWithAStreamInterrupt) {
    static std::vector<std::int32_t> received;
    static bool extra_was_null = false;
    // The vector is static, so a repeated run in the same program would otherwise begin with the
    // ids of the last one.
    received.clear();
    add("src", at_begin([](probe::Block&) {
            for (std::int32_t id : {10, 11}) {
                PrimPacket* pk = prim_pk_create_fmt("probe_packet");
                prim_pk_nfd_set(pk, "id", id);
                prim_pk_send(pk, 1);
            }
        }));
    add("dst", [](probe::Block&) {
        // The hook is called on every invocation of the process, including the one at
        // begin-simulation, where no packet is waiting to be taken.
        if (prim_intrpt_type() != PRIM_INTRPT_STRM) return;
        PrimPacket* pk = prim_pk_get(prim_intrpt_strm());
        std::int32_t id = 0;
        prim_pk_nfd_get(pk, "id", &id);
        received.push_back(id);
        prim_pk_destroy(pk);
        // Asked on the second arrival, after its packet was taken: input 2 is connected but empty,
        // and input 0 has no connection. Both must give null.
        if (received.size() == 2) extra_was_null = prim_pk_get(2) == nullptr && prim_pk_get(0) == nullptr;
    });
    // Processes are named by index here: output 1 of "src" (index 0) feeds input 2 of "dst" (index
    // 1).
    connect(0, 1, 1, 2);
    const auto& results = run();
    EXPECT_THAT(received, ElementsAre(10, 11));
    EXPECT_TRUE(extra_was_null);
    const auto arrivals = probe::of_type(PRIM_INTRPT_STRM);
    ASSERT_EQ(arrivals.size(), 2u);
    for (const auto& a : arrivals) {
        // The two 2s are unrelated: the first is the object id of "dst", its index 1 plus 1, and
        // the second is its input stream. The time is 0.0 because the packets are sent at
        // begin-simulation and arrive without delay.
        EXPECT_EQ(a.id, 2);
        EXPECT_EQ(a.stream, 2);
        EXPECT_EQ(a.time, 0.0);
    }
    EXPECT_EQ(results.packets.destroyed, 2u);
}

TEST_F(Streams, UnconnectedOutputDestroysPacketsAndWarnsOncePerStream) {
    add("src", at_begin([](probe::Block&) {
            // Three sends on output 4 and one on output 5 lose four packets but give two warnings,
            // one for each stream. The hook destroys none of them, so the destroyed count comes
            // from the kernel.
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
    // Takes output 0 of the first process, which makes the next call a duplicate although it names
    // a different input.
    connect(0, 0, 1, 0);
    EXPECT_THROW(connect(0, 0, 1, 1), cpchsim::SetupError);  // output connected twice
    EXPECT_THROW(connect(0, 1, 2, 0), cpchsim::SetupError);  // no process 2
    EXPECT_THROW(connect(0, -1, 1, 0), cpchsim::SetupError);
    // An input may have several sources, unlike an output; this one is also a process feeding
    // itself.
    EXPECT_NO_THROW(connect(1, 0, 1, 0));  // a second feed into one input
}

// One packet of each fate: held in the block, held through a list in the
// block, waiting in a stream, lost by the model, destroyed.
TEST_F(Packets, ReportSortsLivePacketsByWhereTheyAreAtTheEnd) {
    static PrgList* list = nullptr;
    add("holder", at_begin([](probe::Block& block) {
            // Stored in a pointer field of the block, which is where the report finds it; the list
            // below sits in the block for the same reason.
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
    // The five packets divide without overlap: 1 destroyed, 2 held (one directly, one through the
    // list), 1 in the stream and 1 that nothing refers to.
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

// ---- Lists of packets keep the order a sort found only while it holds ------

namespace {

// One step on a list of packets ordered by "time": insert at the head or the
// tail, write the time of a listed packet, remove at the head or in the
// middle, or sort. Times come from a few values, so that ties are common.
enum class Step { Head, Tail, WriteListed, RemoveHead, RemoveMiddle, Sort };

// A named sequence of steps; the name becomes the suffix of the test's name.
struct OrderCase {
    const char* name;
    std::vector<Step> cycle;  // repeated; the list is checked after each sort
};

// Counts calls of by_time. It is never reset by the comparison itself, so a test that measures a
// sort sets it to 0 just before.
int compare_calls = 0;

// Three-way comparison for prg_list_sort, which passes the packets themselves. Equal times give 0,
// leaving the order of ties to the sort. The const is cast away only to call the getter.
int by_time(const void* a, const void* b) {
    ++compare_calls;
    double x = 0.0;
    double y = 0.0;
    prim_pk_nfd_get(static_cast<PrimPacket*>(const_cast<void*>(a)), "time", &x);
    prim_pk_nfd_get(static_cast<PrimPacket*>(const_cast<void*>(b)), "time", &y);
    return x < y ? -1 : (x > y ? 1 : 0);
}

class ListOrder : public ProbeRun, public ::testing::WithParamInterface<OrderCase> {};

}  // namespace

// Runs the same steps on the list and on a plain vector sorted with std::stable_sort, and compares
// them after each sort. The two keep the same order between sorts as well, so an index into one is
// valid for the other.
TEST_P(ListOrder, StaysStable) {
    static const OrderCase* current = nullptr;
    static int mismatches = 0;
    current = &GetParam();
    mismatches = 0;
    add("a", at_begin([](probe::Block&) {
            struct Ref {
                PrimPacket* pk;
                double time;
            };
            std::vector<Ref> reference;  // what a stable sort of the same steps gives
            PrgList* list = prg_list_create();
            // A fixed seed gives the same steps on each run. The shift drops the low bits, which
            // repeat after short periods in a generator that wraps at a power of two.
            std::uint32_t state = 7;
            const auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 8; };
            const auto new_packet = [&] {
                PrimPacket* pk = prim_pk_create_fmt("probe_packet");
                // Times are 0 to 4, so among 20 or more packets some must be equal and the order
                // of ties gets tested.
                const double time = static_cast<double>(next() % 5);
                prim_pk_nfd_set(pk, "time", time);
                return Ref{pk, time};
            };
            for (int i = 0; i < 20; ++i) {
                const Ref r = new_packet();
                prg_list_insert(list, r.pk, -1);
                reference.push_back(r);
            }
            for (int round = 0; round < 40; ++round) {
                for (Step step : current->cycle) {
                    if (step == Step::Head || step == Step::Tail) {
                        const Ref r = new_packet();
                        prg_list_insert(list, r.pk, step == Step::Head ? -2 : -1);
                        reference.insert(step == Step::Head ? reference.begin() : reference.end(), r);
                    } else if (step == Step::WriteListed) {
                        // Picks a listed packet through the reference and writes to it without
                        // touching the list, so the next sort has to notice by itself that an
                        // order found earlier no longer holds.
                        const std::size_t at = next() % reference.size();
                        const double time = static_cast<double>(next() % 5);
                        prim_pk_nfd_set(reference[at].pk, "time", time);
                        reference[at].time = time;
                    } else if (step == Step::RemoveHead || step == Step::RemoveMiddle) {
                        // The position is worked out before the removal and used for both
                        // containers; with 21 packets the middle is 10. The list cannot run empty:
                        // it starts with 20 and no cycle removes more than it inserts, so it never
                        // falls below 19.
                        const int at = step == Step::RemoveHead ? 0 : prg_list_size(list) / 2;
                        prim_pk_destroy(static_cast<PrimPacket*>(prg_list_remove(list, at)));
                        reference.erase(reference.begin() + at);
                    } else {
                        prg_list_sort(list, by_time);
                        std::stable_sort(reference.begin(), reference.end(),
                                         [](const Ref& x, const Ref& y) { return x.time < y.time; });
                        for (std::size_t i = 0; i < reference.size(); ++i) {
                            // Compares packet pointers rather than times, so two packets of equal
                            // time in swapped order count as a mismatch.
                            if (prg_list_access(list, static_cast<int>(i)) != reference[i].pk) ++mismatches;
                        }
                    }
                }
            }
            prg_list_free(list);
            prg_mem_free(list);
        }));
    const auto& results = run();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(results.model_errors, 0u);
}

// The cycles vary what happens between two sorts. HeadThenSort sorts again with nothing changed,
// HeadRemovedBeforeSort takes out the very packet it inserted, and WriteAfterSort spoils a fresh
// order before adding a head. With 40 rounds, HeadsAndRemovals grows the list by 3 each time, from
// 20 to 140.
INSTANTIATE_TEST_SUITE_P(
    Steps, ListOrder,
    ::testing::Values(OrderCase{"HeadThenSort", {Step::Head, Step::Sort, Step::Sort}},
                      OrderCase{"TwoHeadsThenSort", {Step::Head, Step::Head, Step::Sort}},
                      OrderCase{"TailThenSort", {Step::Tail, Step::Sort}},
                      OrderCase{"WriteListedThenSort", {Step::Head, Step::WriteListed, Step::Sort}},
                      OrderCase{"WriteAfterSort", {Step::Sort, Step::WriteListed, Step::Head, Step::Sort}},
                      OrderCase{"RemoveThenHead",
                                {Step::RemoveMiddle, Step::Head, Step::RemoveHead, Step::Head, Step::Sort}},
                      OrderCase{"HeadRemovedBeforeSort", {Step::Head, Step::RemoveHead, Step::Sort}},
                      OrderCase{"HeadsAndRemovals",
                                {Step::Head, Step::Head, Step::RemoveHead, Step::Head, Step::RemoveMiddle,
                                 Step::Head, Step::Head, Step::Sort}}),
    [](const auto& info) { return std::string(info.param.name); });

// An insertion at the head of a sorted list of packets is placed by binary
// search: a few comparisons, not one per element.
TEST_F(Packets, HeadInsertionIntoASortedListCostsLogarithmicComparisons) {
    static int calls = 0;
    add("a", at_begin([](probe::Block&) {
            PrgList* list = prg_list_create();
            for (int i = 0; i < 1024; ++i) {
                PrimPacket* pk = prim_pk_create_fmt("probe_packet");
                prim_pk_nfd_set(pk, "time", static_cast<double>(i));
                prg_list_insert(list, pk, -1);
            }
            // Establishes the order that the second sort can build on; its comparisons are left
            // out by the reset further down.
            prg_list_sort(list, by_time);
            PrimPacket* pk = prim_pk_create_fmt("probe_packet");
            // Ties with the packet already at index 500. Inserted at the head, the new one comes
            // first among equals, so a stable sort puts it behind times 0 to 499, at index 500.
            prim_pk_nfd_set(pk, "time", 500.0);
            prg_list_insert(list, pk, -2);
            compare_calls = 0;
            prg_list_sort(list, by_time);
            calls = compare_calls;
            // A wrong position turns the count into -1, which fails the lower bound below.
            if (prg_list_access(list, 500) != pk) calls = -1;
            prg_list_free(list);
            prg_mem_free(list);
        }));
    run();
    EXPECT_GE(calls, 1);
    // Halving 1024 elements takes about 10 or 11 comparisons, so 12 leaves a little room, while
    // one pass over the list would need over a thousand.
    EXPECT_LE(calls, 12);
}
