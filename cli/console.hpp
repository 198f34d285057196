// Standard error during a run: the progress line on a terminal, and messages
// of the run as whole lines that never mix with it.
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>

#include <cpchsim/host.hpp>

namespace cpchsim::cli {

// The progress line on a terminal: redrawn in place, erased before any other
// text goes to standard error and at the end.
class ProgressLine {
public:
    explicit ProgressLine(bool enabled) : enabled_(enabled) {}

    void update(const Progress& p, std::uint64_t event_limit);
    void clear();

private:
    bool enabled_;
    bool shown_ = false;
};

// Whole lines to standard error, clearing the progress line first.
class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(ProgressLine& progress) : progress_(progress) {}
    ~ConsoleBuffer() override { flush_line(); }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    void flush_line();

    ProgressLine& progress_;
    std::string line_;
};

// What is written passed on to another buffer up to a limit of bytes, and
// the rest dropped (the trace on standard error, which no file bounds).
class LimitedBuffer : public std::streambuf {
public:
    LimitedBuffer(std::streambuf& to, std::uint64_t limit) : to_(to), left_(limit) {}
    bool over_limit() const { return over_; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override { return to_.pubsync(); }

private:
    std::streambuf& to_;
    std::uint64_t left_;
    bool over_ = false;
};

}  // namespace cpchsim::cli
