/*
 * Builds mpirun command lines and finds the ranks a launcher has started, leaving the running of
 * programs to the helpers its header brings in. A test starts the words from mpirun_words() and,
 * while the job runs, passes the launcher's pid to children(), which scans /proc afresh on each
 * call.
 */
#include "mpirun_test_support.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace cpchsim::mpi::testing {

namespace fs = std::filesystem;

std::vector<std::string> mpirun_words(int ranks, const std::vector<std::pair<std::string, std::string>>& mca,
                                      std::vector<std::string> program) {
    std::vector<std::string> words{CPCHSIM_MPIEXEC, "--oversubscribe"};
    if (geteuid() == 0) words.push_back("--allow-run-as-root");
    // Sanitizer builds: the MPI library's own allocations at exit are not ours.
    words.insert(words.end(), {"-x", "ASAN_OPTIONS=detect_leaks=0", "-n", std::to_string(ranks)});
    for (const auto& [name, value] : mca) words.insert(words.end(), {"--mca", name, value});
    words.insert(words.end(), program.begin(), program.end());
    return words;
}

std::vector<Child> children(pid_t parent) {
    std::vector<Child> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The command is in parentheses and may hold spaces; the fields after it are plain.
        const std::string text = read_text(entry.path() / "stat");
        std::string state;
        pid_t ppid = 0;
        const auto close = text.rfind(')');
        // Text without a closing parenthesis, such as an empty read, gives no parent, so the entry
        // is passed over.
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        rest >> state >> ppid;
        if (ppid != parent) continue;
        Child child{static_cast<pid_t>(std::stol(name)), -1};
        const std::string env = read_text(entry.path() / "environ");
        const std::string key = "OMPI_COMM_WORLD_RANK=";
        for (std::size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
            // Matching at the start of an entry keeps out longer names that merely end in the key.
            if (env.compare(at, key.size(), key) == 0) child.rank = std::atoi(env.c_str() + at + key.size());
            // Without this break, npos + 1 would wrap to 0 and the scan would start again for
            // ever.
            if (env.find('\0', at) == std::string::npos) break;
        }
        found.push_back(child);
    }
    return found;
}

}  // namespace cpchsim::mpi::testing
