// Standard error during a run: the progress line on a terminal, and messages
// of the run as whole lines that never mix with it.
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>

#include <cpchsim/host.hpp>

namespace cpchsim::app {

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

}  // namespace cpchsim::app
