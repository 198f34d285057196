// cpch-floor: the default CPCH source and queue written for this model alone,
// as the floor that cpchsim's speed is measured against. Plain structs for
// the sources and the queue, a packet pool, and per-slot buckets for the
// sources' bursts, the resend interrupts and the waiting list: every time the
// model has lies on the slot grid, so no general event list is needed.
//
//   cpch-floor [--sources N] [--interarrival SLOTS] [--duration SECONDS]
//              [--seed S] [--spread SECONDS]
//
// It plays out the same procedure as the shipped models under the queue's
// default contest order (a slot's packets heard as they come, the packets of
// its resend interrupts taken from the waiting list at its end, the whole
// slot judged then in a uniformly random order; waiting_time 2,
// max_retrans_time 10, cpch_flag 1), with random numbers of its own, so its
// results agree with cpchsim's in distribution, not draw for draw. It counts
// the events cpchsim would run (begins, source starts, bursts, stream
// arrivals, resend interrupts, slot boundaries) and prints one JSON object:
// those counts, the queue's scalars, the run's wall time per event and its
// peak resident memory. Figures only; nothing here fails.
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <cpchsim/models/vocabulary.hpp>

namespace {

using cpchsim::umts::kSlotTime;
using Slot = std::int64_t;

double slot_start(Slot k) { return static_cast<double>(k) * kSlotTime; }

// The first slot that starts at or after t (t >= 0).
Slot first_slot_from(double t) {
    auto k = static_cast<Slot>(t / kSlotTime);
    while (k > 0 && slot_start(k) > t) --k;
    while (slot_start(k) < t) ++k;
    return k;
}

// xoshiro256** seeded by SplitMix64, uniform doubles in [0, 1).
class Random {
public:
    explicit Random(std::uint64_t seed) {
        for (auto& word : s_) {
            seed += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
        }
    }
    std::uint64_t next() {
        const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = std::rotl(s_[3], 45);
        return result;
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }
    // A whole number in [0, n).
    std::int64_t below(std::int64_t n) {
        return std::min<std::int64_t>(static_cast<std::int64_t>(uniform() * static_cast<double>(n)), n - 1);
    }

private:
    std::uint64_t s_[4];
};

// Poisson draws in constant expected time: multiplication below a mean of
// 10, transformed rejection (PTRS) above.
class Poisson {
public:
    explicit Poisson(double mean) : mean_(mean) {
        exp_minus_mean_ = std::exp(-mean);
        const double sq = std::sqrt(mean);
        b_ = 0.931 + 2.53 * sq;
        a_ = -0.059 + 0.02483 * b_;
        inv_alpha_ = 1.1239 + 1.1328 / (b_ - 3.4);
        vr_ = 0.9277 - 3.6224 / (b_ - 2.0);
        log_mean_ = std::log(mean);
    }
    std::int64_t draw(Random& random) const {
        if (mean_ < 10.0) {
            std::int64_t k = 0;
            double product = random.uniform();
            while (product > exp_minus_mean_) {
                ++k;
                product *= random.uniform();
            }
            return k;
        }
        for (;;) {
            const double u = random.uniform() - 0.5;
            const double v = random.uniform();
            const double us = 0.5 - std::fabs(u);
            const auto k = static_cast<std::int64_t>(std::floor((2.0 * a_ / us + b_) * u + mean_ + 0.43));
            if (us >= 0.07 && v <= vr_) return k;
            if (k < 0 || (us < 0.013 && v > us)) continue;
            if (std::log(v) + std::log(inv_alpha_) - std::log(a_ / (us * us) + b_) <=
                -mean_ + static_cast<double>(k) * log_mean_ - std::lgamma(static_cast<double>(k) + 1.0))
                return k;
        }
    }

private:
    double mean_, exp_minus_mean_, a_, b_, inv_alpha_, vr_, log_mean_;
};

struct Packet {
    Slot generated;  // the slot of its burst
    Slot emission;   // the slot its back-off names
    std::int32_t type, power, failure, priority;
};

constexpr std::int32_t kCounterLimit = 8;
constexpr Slot kWaitingSlots = 2;  // waiting_time 2: added to every back-off draw
constexpr std::int64_t kMaxRetrans = 10;
constexpr Slot kNoSlot = INT64_MAX;

// Per-slot buckets on a ring: a value filed `ahead` slots after the current
// one, with ahead below the ring's size.
template <class Bucket>
class Ring {
public:
    explicit Ring(std::size_t size) : buckets_(std::bit_ceil(size)), mask_(buckets_.size() - 1) {}
    Bucket& at(Slot k) { return buckets_[static_cast<std::size_t>(k) & mask_]; }
    std::size_t size() const { return buckets_.size(); }

private:
    std::vector<Bucket> buckets_;
    std::size_t mask_;
};

struct Counts {
    std::uint64_t events = 0;
    std::int64_t generated = 0, success = 0, lost = 0;
    double waiting_seconds = 0.0;
    std::int64_t power = 0;
};

class Channel {
public:
    Channel(int sources, std::int32_t interarrival, double duration, double spread, std::uint64_t seed)
        : random_(seed),
          interarrival_(static_cast<double>(interarrival)),
          duration_(duration),
          bursts_(4096),
          waiting_(64),
          resends_(64) {
        // The begin of every process; each source's START at its start time.
        counts_.events += static_cast<std::uint64_t>(sources) + 1;
        for (int s = 0; s < sources; ++s) {
            const double start = spread > 0.0 ? spread * random_.uniform() : 0.0;
            if (start > duration_) continue;
            ++counts_.events;
            schedule_burst(s, first_slot_from(start) + interarrival_.draw(random_));
        }
    }

    Counts run() {
        const Slot last = static_cast<Slot>(duration_ / kSlotTime) + 2;
        for (Slot k = 0; k <= last && slot_start(k) <= duration_; ++k) {
            if (k > 0) {
                ++counts_.events;  // the slot boundary
                end_slot(k);
            }
            hear(k);
        }
        judge(current_);  // the slot in progress when the run ends
        return counts_;
    }

    std::int64_t queued() const { return waiting_count_; }

private:
    void schedule_burst(int source, Slot k) {
        if (slot_start(k) > duration_) return;
        if (static_cast<std::size_t>(k - current_) < bursts_.size())
            bursts_.at(k).push_back(source);
        else
            far_.push_back({k, source});
    }

    // Slot k begins: the bursts and resend interrupts that fall on it.
    void hear(Slot k) {
        if ((k & static_cast<Slot>(bursts_.size() / 2 - 1)) == 0) refill_from_far(k);
        std::vector<int> due;
        due.swap(bursts_.at(k));
        for (int source : due) {
            ++counts_.events;  // the burst
            const auto size_draw = static_cast<std::int32_t>(1.0 + 99.0 * random_.uniform());
            const auto priority_draw = static_cast<std::int32_t>(1.0 + 99.0 * random_.uniform());
            const int packets = size_draw < 50 ? 1 : size_draw < 80 ? 2 : 3;
            for (int i = 0; i < packets; ++i) {
                ++counts_.events;  // its arrival at the queue
                ++counts_.generated;
                heard_.push_back(Packet{k, k, 0, 1, 0, priority_draw < 50 ? 0 : 1});
            }
            schedule_burst(source, k + interarrival_.draw(random_));
        }
        due.clear();
        bursts_.at(k).swap(due);
        const std::int64_t resent = resends_.at(k);
        resends_.at(k) = 0;
        counts_.events += static_cast<std::uint64_t>(resent);
        resent_ += resent;
    }

    void refill_from_far(Slot k) {
        std::erase_if(far_, [&](const Far& f) {
            if (static_cast<std::size_t>(f.slot - k) >= bursts_.size()) return false;
            bursts_.at(f.slot).push_back(f.source);
            return true;
        });
    }

    // The earliest waiting packet (the newest filed among equal slots).
    Packet take_earliest() {
        while (waiting_.at(earliest_).empty()) ++earliest_;
        Packet p = waiting_.at(earliest_).back();
        waiting_.at(earliest_).pop_back();
        // An empty list has no earliest slot; the next filing sets it.
        if (--waiting_count_ == 0) earliest_ = kNoSlot;
        return p;
    }

    void file(Packet p, Slot emission, Slot interrupt) {
        p.emission = emission;
        waiting_.at(emission).push_back(p);
        earliest_ = std::min(earliest_, emission);
        ++waiting_count_;
        ++resends_.at(interrupt);
    }

    Slot back_off_slots() { return 1 + random_.below(kMaxRetrans - 1) + kWaitingSlots; }

    void back_off(Packet p) {
        const Slot due = current_ + back_off_slots();
        file(p, due, due);
    }

    // Raises a counter; past the limit the packet is lost, else it backs off.
    void raise(Packet p, std::int32_t Packet::*counter) {
        if (p.*counter + 1 > kCounterLimit) {
            ++counts_.lost;
            return;
        }
        p.*counter += 1;
        back_off(p);
    }

    void power_contest(Packet p, std::optional<Packet>& current, std::int32_t Packet::*counter,
                       bool preamble) {
        const std::int32_t diff = p.power - max_power_;
        std::int32_t heard = p.power;
        if (diff >= 2) {
            if (current) raise(*current, counter);
            current = p;
        } else {
            const std::int32_t raised = p.*counter + 1;
            if (raised > kCounterLimit) {
                ++counts_.lost;
            } else {
                p.*counter = raised;
                if (diff >= -1 && current) {
                    raise(*current, counter);
                    current.reset();
                }
                back_off(p);
            }
            if (preamble) heard = raised;
        }
        max_power_ = std::max(max_power_, heard);
    }

    void resolution_contest(const Packet& p) {
        if (!resolution_) {
            resolution_ = p;
            return;
        }
        const Packet& c = *resolution_;
        if (p.priority > c.priority || (p.priority == c.priority && p.power - c.power >= 2)) {
            resolution_ = p;
            ++counts_.lost;
        } else if (p.priority < c.priority || c.power - p.power >= 2) {
            ++counts_.lost;
        } else {
            resolution_.reset();
            counts_.lost += 2;
        }
    }

    // The slot's contest, in a uniformly random order.
    void judge(Slot) {
        for (; resent_ > 0; --resent_) heard_.push_back(take_earliest());
        for (std::size_t i = heard_.size(); i > 1; --i)
            std::swap(heard_[i - 1],
                      heard_[static_cast<std::size_t>(random_.below(static_cast<std::int64_t>(i)))]);
        for (const Packet& p : heard_) {
            if (p.type == 0)
                power_contest(p, preamble_, &Packet::power, true);
            else if (p.type == 1)
                resolution_contest(p);
            else
                power_contest(p, data_, &Packet::failure, false);
        }
        heard_.clear();
    }

    // The boundary at the start of slot k: the ending slot's contest, then
    // each phase's winner moves on.
    void end_slot(Slot k) {
        judge(current_);
        current_ = k;
        if (preamble_) {
            Packet p = *preamble_;
            p.type = 1;
            const Slot due = k + back_off_slots();
            file(p, due, due);
            preamble_.reset();
        }
        if (resolution_) {
            Packet p = *resolution_;
            p.type = 2;
            file(p, k + back_off_slots(), k + 2);
            resolution_.reset();
        }
        if (data_) {
            ++counts_.success;
            counts_.waiting_seconds += slot_start(k) - slot_start(data_->generated);
            counts_.power += data_->power;
            data_.reset();
        }
        max_power_ = -1;
    }

    struct Far {
        Slot slot;
        int source;
    };

    Random random_;
    Poisson interarrival_;
    double duration_;
    Ring<std::vector<int>> bursts_;
    std::vector<Far> far_;
    Ring<std::vector<Packet>> waiting_;
    Ring<std::int64_t> resends_;
    std::vector<Packet> heard_;
    std::int64_t resent_ = 0;
    std::int64_t waiting_count_ = 0;
    Slot earliest_ = kNoSlot;
    Slot current_ = 0;
    std::int32_t max_power_ = -1;
    std::optional<Packet> preamble_, resolution_, data_;
    Counts counts_;
};

struct Options {
    int sources = 1;
    std::int32_t interarrival = 12;
    double duration = 60.0;
    double spread = 0.0;
    std::uint64_t seed = 1;
};

Options read_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--sources")
            o.sources = std::atoi(value);
        else if (name == "--interarrival")
            o.interarrival = std::atoi(value);
        else if (name == "--duration")
            o.duration = std::atof(value);
        else if (name == "--spread")
            o.spread = std::atof(value);
        else if (name == "--seed")
            o.seed = std::strtoull(value, nullptr, 10);
        else {
            std::fprintf(stderr, "cpch-floor: unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    if (o.sources < 1 || o.interarrival < 1 || !(o.duration > 0.0)) {
        std::fprintf(stderr,
                     "cpch-floor: --sources and --interarrival must be 1 or more, --duration above 0\n");
        std::exit(2);
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = read_options(argc, argv);
    const auto began = std::chrono::steady_clock::now();
    Channel channel(o.sources, o.interarrival, o.duration, o.spread, o.seed);
    const Counts c = channel.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double success = static_cast<double>(c.success);
    std::printf(
        "{\"events\": %llu, \"generated\": %lld, \"success\": %lld, \"lost\": %lld, \"queued\": %lld, "
        "\"mean_waiting_slots\": %.17g, \"mean_preambles\": %.17g, \"wall_seconds\": %.6f, "
        "\"ns_per_event\": %.3f, \"peak_rss_MiB\": %.1f}\n",
        static_cast<unsigned long long>(c.events), static_cast<long long>(c.generated),
        static_cast<long long>(c.success), static_cast<long long>(c.lost),
        static_cast<long long>(channel.queued()), c.waiting_seconds / success / kSlotTime,
        static_cast<double>(c.power) / success, seconds, 1e9 * seconds / static_cast<double>(c.events),
        static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
