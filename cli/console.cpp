/*
 * Shares standard error between a progress line redrawn in place and the messages of a run, and
 * caps the bytes passed to another buffer. ConsoleBuffer gathers characters until a newline or a
 * sync, then has its ProgressLine erase itself before the text goes out; the next update draws the
 * line again after the message. LimitedBuffer works apart from these two: it counts down a byte
 * budget and drops what exceeds it, while the writer is told that everything was taken.
 */
#include "console.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace cpchsim::cli {

namespace {

std::string readable_rate(double rate) {
    if (rate >= 1e6) return fmt::format("{:.2f} M", rate / 1e6);
    if (rate >= 1e3) return fmt::format("{:.1f} k", rate / 1e3);
    return fmt::format("{:.0f}", rate);
}

}  // namespace

void ProgressLine::update(const Progress& p, std::uint64_t event_limit) {
    if (!enabled_ || p.wall_seconds < 1.0) return;
    double share = 0.0;
    if (p.duration > 0.0)
        share = p.sim_time / p.duration;
    else if (event_limit > 0)
        share = static_cast<double>(p.events) / static_cast<double>(event_limit);
    share = std::clamp(share, 0.0, 1.0);
    const double rate = p.wall_seconds > 0.0 ? static_cast<double>(p.events) / p.wall_seconds : 0.0;
    std::string left = "--";
    if (share > 0.0) {
        // Assumes the rest goes at the average pace so far: 10 s of wall time at a share of 0.25
        // gives 10 * 0.75 / 0.25 = 30 s, shown as 0:30. The 0.5 rounds to the nearest second; a
        // share of 0 would divide by zero and keeps "--".
        const auto seconds = static_cast<long>(p.wall_seconds * (1.0 - share) / share + 0.5);
        left = fmt::format("{}:{:02}", seconds / 60, seconds % 60);
    }
    const std::string done = p.duration > 0.0
                                 ? fmt::format("{:.6g} of {:.6g} s simulated", p.sim_time, p.duration)
                                 : fmt::format("{} of {} events", p.events, event_limit);
    const std::string line = fmt::format("\r\x1b[K{:5.1f}%  {}  {} events/s  {} left", share * 100.0, done,
                                         readable_rate(rate), left);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
}

void ProgressLine::clear() {
    if (!shown_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

ConsoleBuffer::int_type ConsoleBuffer::overflow(int_type c) {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    line_ += static_cast<char>(c);
    if (c == '\n') flush_line();
    return c;
}

std::streamsize ConsoleBuffer::xsputn(const char* s, std::streamsize n) {
    for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
    return n;
}

int ConsoleBuffer::sync() {
    flush_line();
    return 0;
}

void ConsoleBuffer::flush_line() {
    if (line_.empty()) return;
    // The progress line ends without a newline, so text written before this call would be appended
    // to it.
    progress_.clear();
    std::fwrite(line_.data(), 1, line_.size(), stderr);
    std::fflush(stderr);
    line_.clear();
}

LimitedBuffer::int_type LimitedBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
}

std::streamsize LimitedBuffer::xsputn(const char* s, std::streamsize n) {
    const auto wanted = static_cast<std::uint64_t>(n);
    // With 10 bytes left, a write of 25 passes 10 and sets over_; a write of exactly 10 passes
    // whole and leaves over_ false.
    const std::uint64_t passed = wanted <= left_ ? wanted : left_;
    if (passed < wanted) over_ = true;
    if (passed > 0) to_.sputn(s, static_cast<std::streamsize>(passed));
    left_ -= passed;
    // Taken whole, so that the writer goes on as if all were written.
    return n;
}

}  // namespace cpchsim::cli
