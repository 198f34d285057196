#include <cpchsim/viewer/cpch_channel.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <cpchsim/models/vocabulary.hpp>
#include <cpchsim/study/cpch_measures.hpp>

namespace cpchsim::viewer {

namespace {

// A packet as the record has made it so far.
struct PacketState {
    std::uint64_t journey = 0;
    int source = -1;
    int type = -1;
    int power = -1;
    int priority = -1;
    int failure = -1;
    double emission_time = -1.0;
    int taken_by = -1;  // the queue that took it in (from a stream or a list) and holds it outside a list
    int list = -1;      // the list it is in; -1 none
};

int whole_or(const std::string& text, int otherwise) {
    int value = 0;
    const auto done = std::from_chars(text.data(), text.data() + text.size(), value);
    return done.ec == std::errc{} && done.ptr == text.data() + text.size() ? value : otherwise;
}

double number_or(const std::string& text, double otherwise) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' ? value : otherwise;
}

// The slot in progress at a time of the records. The record writes times
// to nine decimals, so a time within a nanosecond of a slot's start is that
// start (the models' times are slot starts, or far from them).
std::int64_t slot_of(double time) {
    const auto nearest = static_cast<std::int64_t>(std::llround(time / umts::kSlotTime));
    if (std::abs(umts::slot_start(nearest) - time) <= 1e-9) return nearest;
    return umts::slot_at(time);
}

std::int64_t slot_named(double time) { return time >= 0.0 ? slot_of(time) : -1; }

// A contest in preamble or data phase, judged as the queue judges it: by
// the packet's power against the highest heard in the slot so far.
ContestOutcome judge_power(int power, int strongest_heard) {
    const int diff = power - strongest_heard;
    if (diff >= 2) return ContestOutcome::Won;
    if (diff >= -1) return ContestOutcome::Collided;
    return ContestOutcome::Beaten;
}

struct QueueState {
    bool judged_at_slot_end = false;
    std::int64_t slot = std::numeric_limits<std::int64_t>::min();  // the slot of the latest contest
    int strongest_heard = -1;                                      // in that slot
    std::optional<std::size_t> current[3];                         // per phase: its contender
    std::uint64_t current_packet[3] = {0, 0, 0};
    int waiting_list = -1;  // found at the first copy the queue puts back to wait
    std::int64_t waiting = 0;
};

class ChannelReader {
public:
    ChannelReader(const RunSummary& run) : run_(run), queues_(run.processes.size()) {
        for (std::size_t p = 0; p < run.processes.size(); ++p) {
            const ProcessSummary& process = run.processes[p];
            if (process.model != study::queue_model) continue;
            channel_.queues.push_back(static_cast<int>(p));
            QueueState& q = queues_[p].emplace();
            for (const auto& [name, value] : process.named_settings)
                if (name == "contest_order") q.judged_at_slot_end = value != "arrival";
        }
    }

    void read(const std::vector<PacketLine>& lines) {
        for (std::size_t from = 0; from < lines.size();) {
            std::size_t to = from + 1;
            while (to < lines.size() && lines[to].event == lines[from].event) ++to;
            read_event(lines, from, to);
            from = to;
        }
    }

    // The run ended with the lines: what is still undecided was held.
    void finish(bool reaches_run_end) {
        if (!reaches_run_end) return;
        for (Contender& c : channel_.contenders)
            if (c.fate == Fate::Open) c.fate = Fate::Held;
    }

    Channel take() { return std::move(channel_); }

private:
    const RunSummary& run_;
    Channel channel_;
    std::vector<std::optional<QueueState>> queues_;
    std::unordered_map<std::uint64_t, PacketState> packets_;
    std::unordered_map<std::uint64_t, std::size_t> current_of_;  // a current packet -> its contender
    std::unordered_map<std::uint64_t, std::size_t> returning_;   // a copy put back to wait -> its contender
    std::optional<std::size_t> took_down_;        // the current the contest in progress took down
    std::unordered_set<std::uint64_t> released_;  // this event's packets released with the list

    // The packets an end interrupt takes out of the waiting list for good.
    std::unordered_set<std::uint64_t> released_in(const std::vector<PacketLine>& lines, std::size_t from,
                                                  std::size_t to, const QueueState& q) const {
        std::unordered_set<std::uint64_t> out;
        for (std::size_t i = from; i < to; ++i) {
            const PacketLine& line = lines[i];
            if (line.action == "remove" && whole_or(line.subject, -1) == q.waiting_list)
                out.insert(line.packet);
            else if (line.action == "insert")
                out.erase(line.packet);
        }
        return out;
    }

    QueueState* queue_of(int process) {
        return process >= 0 && static_cast<std::size_t>(process) < queues_.size() && queues_[process]
                   ? &*queues_[process]
                   : nullptr;
    }
    PacketState& state(std::uint64_t packet) { return packets_[packet]; }
    bool end_interrupt(std::uint64_t event) const { return event > run_.events; }

    // The slot a contest played out in this event belongs to: a queue that
    // judges at the slot's end does so in the NEXT_SLOT at its end, or at
    // the end of the run for the slot in progress; otherwise the slot of the
    // instant (one heard at a boundary contends in the slot beginning there).
    std::int64_t contest_slot(const QueueState& q, const PacketLine& line) const {
        const std::int64_t slot = slot_of(line.time);
        return q.judged_at_slot_end && !end_interrupt(line.event) ? slot - 1 : slot;
    }

    // A queue's contenders in one event: the packets it took in and
    // destroys there. Each one's contest is the lines after the previous
    // contest's end (and after its own taking in) up to its destruction.
    struct Segment {
        std::size_t from;
        std::size_t to;  // its destruction
    };
    std::vector<Segment> contests_in(const std::vector<PacketLine>& lines, std::size_t from, std::size_t to,
                                     int queue) {
        std::vector<Segment> segments;
        std::unordered_map<std::uint64_t, int> taken;  // this event's view of taken_by
        std::unordered_map<std::uint64_t, std::size_t> taken_at;
        std::unordered_map<std::uint64_t, int> removed_from;
        const QueueState& q = *queues_[static_cast<std::size_t>(queue)];
        // As the run ends the queue releases its waiting list: those packets
        // are taken out and destroyed, held, not contending; a queue that
        // judges at the slot's end plays the slot in progress out first,
        // from its own list of the packets heard.
        const auto released = [&](std::uint64_t n) {
            if (!end_interrupt(lines[from].event)) return false;
            const auto list = removed_from.find(n);
            return !q.judged_at_slot_end || (list != removed_from.end() && list->second == q.waiting_list);
        };
        const auto taken_by = [&](std::uint64_t n) {
            const auto at = taken.find(n);
            if (at != taken.end()) return at->second;
            const auto known = packets_.find(n);
            return known == packets_.end() ? -1 : known->second.taken_by;
        };
        std::size_t start = from;
        for (std::size_t i = from; i < to; ++i) {
            const PacketLine& line = lines[i];
            if (line.process != queue) continue;
            if (line.action == "arrive" || line.action == "remove") {
                taken[line.packet] = queue;
                taken_at[line.packet] = i;
                if (line.action == "remove") removed_from[line.packet] = whole_or(line.subject, -1);
            } else if (line.action == "insert") {
                taken[line.packet] = -1;
            } else if (line.action == "destroy" && taken_by(line.packet) == queue && !released(line.packet)) {
                const auto own = taken_at.find(line.packet);
                const std::size_t first = own == taken_at.end() ? start : std::max(start, own->second + 1);
                segments.push_back({first, i});
                start = i + 1;
                taken[line.packet] = -1;
            }
        }
        return segments;
    }

    void read_event(const std::vector<PacketLine>& lines, std::size_t from, std::size_t to) {
        const int process = lines[from].process;
        QueueState* q = queue_of(process);
        std::vector<Segment> segments;
        if (q != nullptr) segments = contests_in(lines, from, to, process);
        std::size_t next = 0;
        std::optional<std::size_t> contender;
        std::unordered_map<std::uint64_t, std::uint64_t> copied_from;  // this event's copies
        const std::int64_t waiting_before = q != nullptr ? q->waiting : 0;
        released_.clear();
        if (q != nullptr && end_interrupt(lines[from].event)) released_ = released_in(lines, from, to, *q);
        for (std::size_t i = from; i < to; ++i) {
            const PacketLine& line = lines[i];
            if (q != nullptr && line.process == process) {
                if (!contender && next < segments.size() && segments[next].from <= i)
                    contender = begin_contest(*q, line, lines[segments[next].to].packet);
                read_queue_line(*q, line, contender, copied_from);
                if (contender && segments[next].to == i) {
                    end_contest(*q, *contender, copied_from);
                    contender.reset();
                    ++next;
                }
            }
            follow(line, copied_from);
        }
        if (q != nullptr && q->waiting != waiting_before)
            channel_.waiting.push_back({process, lines[from].time,
                                        static_cast<std::uint64_t>(std::max<std::int64_t>(0, q->waiting))});
    }

    // The packet's own state, line by line, whoever acts on it.
    void follow(const PacketLine& line, std::unordered_map<std::uint64_t, std::uint64_t>& copied_from) {
        if (line.action == "create") {
            PacketState& s = state(line.packet);
            s.journey = line.packet;
            s.source = line.process;
        } else if (line.action == "copy") {
            const std::uint64_t of = static_cast<std::uint64_t>(whole_or(line.subject, 0));
            PacketState copy = state(of);
            copy.taken_by = -1;
            copy.list = -1;
            if (copy.journey == 0) copy.journey = of;
            packets_[line.packet] = copy;
            copied_from[line.packet] = of;
        } else if (line.action == "set") {
            PacketState& s = state(line.packet);
            if (line.subject == umts::field::kType)
                s.type = whole_or(line.value, -1);
            else if (line.subject == umts::field::kPower)
                s.power = whole_or(line.value, -1);
            else if (line.subject == umts::field::kPriority)
                s.priority = whole_or(line.value, -1);
            else if (line.subject == umts::field::kFailure)
                s.failure = whole_or(line.value, -1);
            else if (line.subject == umts::field::kEmissionTime)
                s.emission_time = number_or(line.value, -1.0);
        } else if (line.action == "arrive") {
            state(line.packet).taken_by = line.process;
        } else if (line.action == "remove") {
            PacketState& s = state(line.packet);
            s.taken_by = line.process;
            s.list = -1;
        } else if (line.action == "insert") {
            PacketState& s = state(line.packet);
            s.taken_by = -1;
            s.list = whole_or(line.subject, -1);
        } else if (line.action == "destroy") {
            packets_.erase(line.packet);
            current_of_.erase(line.packet);
            returning_.erase(line.packet);
        }
    }

    std::size_t begin_contest(QueueState& q, const PacketLine& line, std::uint64_t packet) {
        const PacketState& s = state(packet);
        Contender c;
        c.slot = contest_slot(q, line);
        c.event = line.event;
        c.queue = line.process;
        c.packet = packet;
        c.journey = s.journey != 0 ? s.journey : packet;
        c.source = s.source;
        c.phase = s.type >= 0 && s.type <= 2 ? static_cast<Phase>(s.type) : Phase::None;
        c.power = s.power;
        c.priority = s.priority;
        c.failure = s.failure;
        c.fate_slot = c.slot;
        took_down_.reset();
        if (c.slot != q.slot) {
            q.slot = c.slot;
            q.strongest_heard = -1;
        }
        if (const auto back = returning_.find(packet); back != returning_.end()) {
            channel_.contenders[back->second].back = c.slot;
            returning_.erase(back);
        }
        if (c.phase != Phase::None) {
            const auto& current = q.current[static_cast<int>(c.phase)];
            if (current) c.rival = channel_.contenders[*current].packet;
        }
        channel_.contenders.push_back(c);
        return channel_.contenders.size() - 1;
    }

    void read_queue_line(QueueState& q, const PacketLine& line, std::optional<std::size_t> contender,
                         const std::unordered_map<std::uint64_t, std::uint64_t>& copied_from) {
        if (line.action == "arrive") {
            channel_.arrivals.push_back({line.process, slot_of(line.time), line.packet});
        } else if (line.action == "insert") {
            inserted(q, line, contender, copied_from);
        } else if (line.action == "remove") {
            const int list = whole_or(line.subject, -1);
            // The list released as the run ends still held its packets.
            if (list == q.waiting_list && !released_.contains(line.packet)) --q.waiting;
        } else if (line.action == "destroy") {
            const auto current = current_of_.find(line.packet);
            if (current != current_of_.end()) current_destroyed(q, line, current->second, contender);
        }
    }

    // A copy put in a list: a back-off of the contender or of a current it
    // took down, or at the slot's end a winner moving on.
    void inserted(QueueState& q, const PacketLine& line, std::optional<std::size_t> contender,
                  const std::unordered_map<std::uint64_t, std::uint64_t>& copied_from) {
        const int list = whole_or(line.subject, -1);
        const auto of = copied_from.find(line.packet);
        if (of == copied_from.end()) {
            if (list == q.waiting_list) ++q.waiting;
            return;
        }
        std::optional<std::size_t> whose;
        bool moved_on = false;
        if (contender && of->second == channel_.contenders[*contender].packet) {
            whose = contender;
        } else if (const auto current = current_of_.find(of->second); current != current_of_.end()) {
            whose = current->second;
            moved_on = !contender;
        }
        if (!whose) {
            if (list == q.waiting_list) ++q.waiting;
            return;
        }
        if (q.waiting_list < 0) q.waiting_list = list;
        if (list == q.waiting_list) ++q.waiting;
        Contender& c = channel_.contenders[*whose];
        c.fate = moved_on ? Fate::MovedOn : Fate::BackedOff;
        c.due = slot_named(state(line.packet).emission_time);
        if (!moved_on && contender) c.fate_slot = channel_.contenders[*contender].slot;
        returning_[line.packet] = *whose;
    }

    // A phase's current packet destroyed: taken down by the contender
    // (backed off or lost), or at the slot's end moved on, delivered, or
    // held as the run ends.
    void current_destroyed(QueueState& q, const PacketLine& line, std::size_t whose,
                           std::optional<std::size_t> contender) {
        Contender& c = channel_.contenders[whose];
        if (c.phase != Phase::None && q.current[static_cast<int>(c.phase)] == whose)
            q.current[static_cast<int>(c.phase)].reset();
        if (contender) {
            c.outcome = ContestOutcome::Unseated;
            c.rival = channel_.contenders[*contender].packet;
            took_down_ = whose;
            c.fate_slot = channel_.contenders[*contender].slot;
            if (c.fate != Fate::BackedOff) {
                c.fate = Fate::Lost;
                channel_.ends.push_back({line.packet, JourneyEnd::Lost, c.rival, c.fate_slot});
            }
            return;
        }
        if (c.fate == Fate::MovedOn) return;
        if (end_interrupt(line.event)) {
            c.fate = Fate::Held;
        } else {
            c.fate = Fate::Delivered;
            channel_.ends.push_back({line.packet, JourneyEnd::Delivered, 0, c.slot});
        }
    }

    void end_contest(QueueState& q, std::size_t index,
                     const std::unordered_map<std::uint64_t, std::uint64_t>& copied_from) {
        Contender& c = channel_.contenders[index];
        // A copy of the contender that is in no list is its phase's current packet now.
        std::optional<std::uint64_t> seated;
        for (const auto& [copy, of] : copied_from) {
            if (of != c.packet) continue;
            const auto s = packets_.find(copy);
            if (s != packets_.end() && s->second.list < 0 && !returning_.contains(copy)) seated = copy;
        }
        const int heard = c.power;
        if (seated) {
            c.outcome = ContestOutcome::Won;
            c.rival = took_down_ ? channel_.contenders[*took_down_].packet : 0;
            if (c.phase != Phase::None) {
                q.current[static_cast<int>(c.phase)] = index;
                q.current_packet[static_cast<int>(c.phase)] = *seated;
            }
            current_of_[*seated] = index;
        } else {
            if (c.fate != Fate::BackedOff) {
                c.fate = Fate::Lost;
                channel_.ends.push_back({c.packet, JourneyEnd::Lost, 0, c.slot});
            }
            c.outcome = lost_how(c);
        }
        if (c.phase == Phase::Preamble || c.phase == Phase::Data) {
            // A preamble that lost is heard at its raised power.
            const int as_heard = c.phase == Phase::Preamble && !seated ? heard + 1 : heard;
            q.strongest_heard = std::max(q.strongest_heard, as_heard);
        }
    }

    ContestOutcome lost_how(const Contender& c) {
        if (c.phase == Phase::CollisionResolution) {
            // Equal priority and power within a level: both packets are lost.
            if (!took_down_) return ContestOutcome::Beaten;
            channel_.contenders[*took_down_].outcome = ContestOutcome::Collided;
            return ContestOutcome::Collided;
        }
        if (c.phase == Phase::None) return ContestOutcome::Beaten;
        const QueueState& q = *queues_[static_cast<std::size_t>(c.queue)];
        const ContestOutcome judged = judge_power(c.power, q.strongest_heard);
        return judged == ContestOutcome::Won ? ContestOutcome::Collided : judged;
    }
};

}  // namespace

Channel read_channel(const std::vector<PacketLine>& lines, const RunSummary& run, bool reaches_run_end) {
    ChannelReader reader(run);
    reader.read(lines);
    reader.finish(reaches_run_end);
    return reader.take();
}

}  // namespace cpchsim::viewer
