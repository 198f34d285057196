// Reading model and packet-format descriptions from TOML files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cpchsim/host.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// A fresh directory per test, removed afterwards.
class DescriptionFiles : public ::testing::Test {
protected:
    // The name of a parameterized test holds a slash, as in "NameTheFileTheLineAndTheFault/0", so
    // the path can be two levels deep; create_directories makes the missing parents too.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("cpchsim_catalog_" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what a run that ended before TearDown may have left, because a leftover
        // description would be read along with the test's own.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The stream is a temporary, so it is closed at the end of the statement and the text is in
    // the file before load_catalog reads the directory.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }

    fs::path dir;
};

// The second attribute gives an integer default to a double and leaves out min and max, so one
// text covers both the full and the sparse form.
const char* const good_model = R"(model = "gen"
module = "libgen.so"
description = "a generator"
[[attribute]]
name = "Interarrival Time"
type = "int"
default = 12
min = 1
max = 1000
description = "slots between bursts"
[[attribute]]
name = "rate"
type = "double"
default = 2
)";

const char* const good_format = R"(format = "umts_packet"
[[field]]
name = "id"
type = "int"
[[field]]
name = "generated_time"
type = "double"
)";

}  // namespace

TEST_F(DescriptionFiles, ModelsAndFormatsAreRead) {
    write("gen.model.toml", good_model);
    write("umts_packet.format.toml", good_format);
    // A file with neither description suffix must be passed over, not reported as a bad
    // description.
    write("notes.txt", "not a description");
    const cpchsim::Catalog catalog = cpchsim::load_catalog({dir});

    const cpchsim::ModelSpec* gen = catalog.find_model("gen");
    ASSERT_NE(gen, nullptr);
    // The text names the module as a bare "libgen.so"; the catalog is expected to resolve it
    // against the directory the description came from.
    EXPECT_EQ(gen->module, dir / "libgen.so");
    EXPECT_EQ(gen->description, "a generator");
    ASSERT_EQ(gen->attributes.size(), 2u);
    const auto& interarrival = gen->attributes[0];
    EXPECT_EQ(interarrival.name, "Interarrival Time");
    EXPECT_EQ(interarrival.type, cpchsim::ValueType::Int);
    EXPECT_EQ(interarrival.default_value, cpchsim::Value(std::int32_t{12}));
    // The bounds are compared as doubles even though the attribute is an int and the file writes
    // them as integers.
    EXPECT_EQ(interarrival.min, 1.0);
    EXPECT_EQ(interarrival.max, 1000.0);
    EXPECT_EQ(gen->attributes[1].default_value, cpchsim::Value(2.0));  // an integer written for a double
    EXPECT_FALSE(gen->attributes[1].min.has_value());

    const cpchsim::PacketFormatSpec* format = catalog.find_format("umts_packet");
    ASSERT_NE(format, nullptr);
    ASSERT_EQ(format->fields.size(), 2u);
    EXPECT_EQ(format->fields[1].name, "generated_time");
    EXPECT_EQ(format->fields[1].type, cpchsim::ValueType::Double);
    // Models and formats are looked up apart: a format's name must not be found among the models.
    EXPECT_EQ(catalog.find_model("umts_packet"), nullptr);
}

// line counts from 1 within text, and fault is a piece of the expected message. An empty fault is
// found in every message, so such a case checks the reported place alone.
struct BadDescription {
    const char* file;
    const char* text;
    int line;
    const char* fault;
};

// The fixture supplies the fresh directory and WithParamInterface the case, so no case sees a file
// written by another.
class BadDescriptions : public DescriptionFiles, public ::testing::WithParamInterface<BadDescription> {};

TEST_P(BadDescriptions, NameTheFileTheLineAndTheFault) {
    const BadDescription& bad = GetParam();
    write(bad.file, bad.text);
    try {
        // Only the throw matters here. An exception of another type is not caught below and fails
        // the test through the framework.
        cpchsim::load_catalog({dir});
        FAIL() << "no DescriptionError";
    } catch (const cpchsim::DescriptionError& e) {
        const std::string expected = (dir / bad.file).string() + ":" + std::to_string(bad.line) + ":";
        EXPECT_THAT(e.what(), HasSubstr(expected));
        EXPECT_THAT(e.what(), HasSubstr(bad.fault));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, BadDescriptions,
    ::testing::Values(
        BadDescription{"a.model.toml", "model = \"a\"\nmodule = \n", 2, ""},
        BadDescription{"a.model.toml",
                       "model = \"a\"\n[[attribute]]\nname = \"x\"\ntype = \"float\"\ndefault = 1\n", 4,
                       "\"int\" or \"double\""},
        BadDescription{"a.model.toml",
                       "model = \"a\"\n[[attribute]]\nname = \"x\"\ntype = \"int\"\ndefault = 1.5\n", 5,
                       "integer"},
        BadDescription{"a.model.toml", "model = \"a\"\n[[attribute]]\nname = \"x\"\ntype = \"int\"\n", 2,
                       "missing key 'default'"},
        BadDescription{"a.model.toml",
                       "model = \"a\"\n[[attribute]]\nname = \"x\"\ntype = \"int\"\ndefault = 0\nmin = 1\n",
                       5, "its default 0 is below min 1"},
        BadDescription{
            "a.model.toml",
            "model = \"a\"\n[[attribute]]\nname = \"x\"\ntype = \"double\"\ndefault = 7\nmax = 6.5\n", 5,
            "its default 7 is above max 6.5"},
        BadDescription{
            "a.model.toml",
            "model = \"a\"\n[[attribute]]\nname = \"x\"\ntype = \"int\"\ndefault = 3\nmin = 4\nmax = 2\n", 7,
            "max 2 is below min 4"},
        BadDescription{"a.model.toml",
                       "model = \"a\"\n[[attribute]]\nname = \"x\"\ntype = \"double\"\ndefault = nan\n", 5,
                       "its default must be finite"},
        BadDescription{
            "a.model.toml",
            "model = \"a\"\n[[attribute]]\nname = \"x\"\ntype = \"double\"\ndefault = 1\nmin = -inf\n", 6,
            "'min' must be a finite number"},
        BadDescription{"a.model.toml", "model = \"a\"\nmodul = \"x.so\"\n", 2, "unknown key 'modul'"},
        BadDescription{"a.model.toml", "module = \"x.so\"\n", 1, "missing key 'model'"},
        BadDescription{"p.format.toml",
                       "format = \"p\"\n[[field]]\nname = \"id\"\ntype = \"int\"\n[[field]]\nname = "
                       "\"id\"\ntype = \"int\"\n",
                       5, "declared twice"},
        // Attributes of named values.
        BadDescription{"a.model.toml",
                       "model = \"a\"\n[[attribute]]\nname = \"x\"\ntype = \"double\"\nvalues = [\"p\"]\n"
                       "default = \"p\"\n",
                       5, "only an int attribute"},
        BadDescription{
            "a.model.toml",
            "model = \"a\"\n[[attribute]]\nname = \"x\"\ntype = \"int\"\nvalues = []\ndefault = 0\n", 5,
            "one or more texts"},
        BadDescription{"a.model.toml",
                       "model = \"a\"\n[[attribute]]\nname = \"x\"\ntype = \"int\"\nvalues = [\"p\", \"p\"]\n"
                       "default = \"p\"\n",
                       5, "named twice"},
        BadDescription{"a.model.toml",
                       "model = \"a\"\n[[attribute]]\nname = \"x\"\ntype = \"int\"\nvalues = [\"p\", \"q\"]\n"
                       "default = \"r\"\n",
                       6, "not one of 'values'"},
        BadDescription{"a.model.toml",
                       "model = \"a\"\n[[attribute]]\nname = \"x\"\ntype = \"int\"\nvalues = [\"p\", \"q\"]\n"
                       "default = \"q\"\nmax = 3\n",
                       2, "no 'min' or 'max'"}));

// A named value's default is its index; its range is the indices.
TEST_F(DescriptionFiles, NamedValuesAreIndicesWithTheirRange) {
    write("a.model.toml",
          "model = \"a\"\nmodule = \"liba.so\"\n[[attribute]]\nname = \"x\"\ntype = \"int\"\n"
          "values = [\"p\", \"q\", \"r\"]\ndefault = \"q\"\n");
    const cpchsim::Catalog catalog = cpchsim::load_catalog({dir});
    const cpchsim::AttributeSpec& x = catalog.find_model("a")->attributes.at(0);
    // "q" is the second of the three names, and indices start at 0, so the text default becomes 1.
    EXPECT_EQ(x.default_value, cpchsim::Value(std::int32_t{1}));
    EXPECT_EQ(x.values, (std::vector<std::string>{"p", "q", "r"}));
    // The file writes no bounds; they follow from the names. Three values give 0 to 2, held as
    // doubles like written bounds.
    EXPECT_EQ(x.min, 0.0);
    EXPECT_EQ(x.max, 2.0);
    // value_name goes the other way, from an index back to its text: 2 gives "r".
    EXPECT_EQ(x.value_name(std::int32_t{2}), "r");
}

// A directory that does not exist must be reported as an error, not taken for an empty catalog.
TEST(Catalog, MissingDirectoryIsAnError) {
    EXPECT_THROW(cpchsim::load_catalog({"/nonexistent/cpchsim/models"}), cpchsim::DescriptionError);
}
