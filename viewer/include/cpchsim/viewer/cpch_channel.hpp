// What the viewer knows of the CPCH queue (umts_queue_cpch), read from the
// packet record alone: each slot's contests (who contended in which phase,
// at which power and priority), who won, who collided or was beaten, where
// each back-off went, and how each journey ended at the queue. The page
// script draws these; it holds no rule of the channel itself.
#pragma once

#include <cstdint>
#include <vector>

#include <cpchsim/viewer/run_records.hpp>

namespace cpchsim::viewer {

// The access phase a packet contended in: the values of its field "type".
enum class Phase : int { Preamble = 0, CollisionResolution = 1, Data = 2, None = 3 };

// How a packet's contest in its slot went.
enum class ContestOutcome : int {
    Won,       // it was its phase's current packet at the slot's end
    Unseated,  // it became current, and a later packet of the slot took it down
    Collided,  // within one level of the strongest heard (or of equal priority and power)
    Beaten,    // two or more levels weaker, or of lower priority
};

// What followed the contest.
enum class Fate : int {
    MovedOn,    // a winner of the preamble or collision resolution: its copy waits for the next phase
    Delivered,  // the data phase's winner, at its slot's end
    BackedOff,  // its copy waits to contend again
    Lost,
    Held,  // the run ended with it held by the queue
    Open,  // not decided within the page
};

struct Contender {
    std::int64_t slot = 0;    // the slot it contended in
    std::uint64_t event = 0;  // the event that played its contest out
    int queue = 0;            // the queue process
    std::uint64_t packet = 0;
    std::uint64_t journey = 0;  // the packet its journey began as
    int source = -1;            // the process that made that packet; -1 unknown
    Phase phase = Phase::None;
    int power = -1;  // its fields as it contended; -1 unknown
    int priority = -1;
    int failure = -1;
    ContestOutcome outcome = ContestOutcome::Beaten;
    Fate fate = Fate::Open;
    std::int64_t fate_slot = 0;  // the slot whose end (delivered, moved on) or contest decided the fate
    std::int64_t due = -1;       // the slot its copy's emission_time names (moved on, backed off)
    std::int64_t back = -1;      // the slot its copy next contended in; -1 none in the page
    std::uint64_t rival = 0;     // the packet it lost to, collided with or was unseated by; 0 none
};

// A packet heard by a queue from a stream: one generated packet.
struct Arrival {
    int queue = 0;
    std::int64_t slot = 0;
    std::uint64_t packet = 0;
};

// The length of a queue's waiting list after an event that changed it.
struct WaitingLength {
    int queue = 0;
    double time = 0.0;
    std::uint64_t length = 0;
};

// How the journey carried by a packet the queue destroyed ended.
enum class JourneyEnd : int { Delivered, Lost };
struct PacketEnd {
    std::uint64_t packet = 0;
    JourneyEnd end = JourneyEnd::Lost;
    std::uint64_t rival = 0;  // lost: the packet whose contest destroyed it; 0 its own contest
    std::int64_t slot = 0;    // delivered at its end, or lost in its contest
};

struct Channel {
    std::vector<int> queues;  // the CPCH queue processes
    std::vector<Contender> contenders;
    std::vector<Arrival> arrivals;
    std::vector<WaitingLength> waiting;
    std::vector<PacketEnd> ends;
};

// Reads the contests from the packet record's lines (in the order of the
// record; a window of it is read as far as it goes). When the lines reach
// the run's end, what the queue still held then is held, not open.
Channel read_channel(const std::vector<PacketLine>& lines, const RunSummary& run, bool reaches_run_end);

}  // namespace cpchsim::viewer
