// The faults of a study store, apart from the store itself so that what the
// store is built on (its coordinator lock) can report them.
#pragma once

#include <stdexcept>

namespace cpchsim::study {

// A store that cannot be opened, is not a study store, has another schema
// version, or an SQLite failure; what() names the file.
struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The study file no longer matches the store: what() lists what changed
// (process, attribute, old and new value) and says to use a new --db.
struct StudyChanged : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace cpchsim::study
