// Writes a fixture store for the browser test: make_report_fixture DB sweep|troubled
#include <iostream>
#include <string>

#include "report_fixture.hpp"

int main(int argc, char** argv) {
    using namespace cpchsim::report::testing;
    if (argc != 3) {
        std::cerr << "usage: make_report_fixture DB sweep|troubled\n";
        return 1;
    }
    const std::string kind = argv[2];
    write_fixture_store(argv[1], kind == "troubled" ? FixtureKind::Troubled : FixtureKind::Sweep);
    return 0;
}
