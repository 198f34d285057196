// Token splitting, the distribution name list, the data-file reader and the
// diagnostic prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "cpchsim/host.hpp"
#include "cpchsim/host_testing.hpp"
#include "cpchsim_kernel.h"
#include "detached_sink_recorder.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The texts of a list, which is then released with its elements.
std::vector<std::string> take_texts(PrgList* list) {
    std::vector<std::string> texts;
    for (int i = 0; i < prg_list_size(list); ++i)
        texts.emplace_back(static_cast<const char*>(prg_list_access(list, i)));
    // The elements go first, then the list itself. The texts were copied into strings above, so
    // they outlive both calls.
    prg_list_free(list);
    prg_mem_free(list);
    return texts;
}

// One split and the tokens expected from it. The name becomes part of the test's name, so it has
// to be unique and made of letters and digits.
struct DecompCase {
    const char* name;
    const char* text;
    const char* separators;
    std::vector<std::string> tokens;
};

class StrDecomp : public ::testing::TestWithParam<DecompCase> {};

TEST_P(StrDecomp, Splits) {
    const DecompCase& c = GetParam();
    const std::string original = c.text;
    // The text is split from a writable, null-terminated copy, so a splitter that wrote into its
    // input would show in the comparison with the original at the end.
    std::vector<char> text(original.begin(), original.end());
    text.push_back('\0');
    EXPECT_THAT(take_texts(prg_str_decomp(text.data(), c.separators)), ElementsAreArray(c.tokens));
    EXPECT_EQ(std::string(text.data()), original);
}

// A run of separators counts as one gap, and runs at either end give no token: "a,b,,c" gives
// three tokens, not four with an empty one. With no separators at all the whole text is one token,
// while an empty text gives none.
INSTANTIATE_TEST_SUITE_P(
    Texts, StrDecomp,
    ::testing::Values(DecompCase{"Plain", "uniform(1,100)", " (,)", {"uniform", "1", "100"}},
                      DecompCase{
                          "SpacesAroundArguments", "uniform (1, 100)", " (,)", {"uniform", "1", "100"}},
                      DecompCase{"LeadingAndTrailingRuns", "  ((poisson 5.0))  ", " (,)", {"poisson", "5.0"}},
                      DecompCase{"OnlySeparators", " ( , ) ", " (,)", {}},
                      DecompCase{"Empty", "", " (,)", {}},
                      DecompCase{"NoSeparatorInText", "constant", " (,)", {"constant"}},
                      DecompCase{"EmptySeparatorSet", "a b", "", {"a b"}},
                      DecompCase{"ExtraArguments", "uniform(1,2,3)", " (,)", {"uniform", "1", "2", "3"}},
                      DecompCase{"SingleCharacters", "a,b,,c", ",", {"a", "b", "c"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StrDecompNull, NullTextGivesAnEmptyListAndNullSeparatorsSplitNothing) {
    EXPECT_TRUE(take_texts(prg_str_decomp(nullptr, " ")).empty());
    EXPECT_THAT(take_texts(prg_str_decomp("a b", nullptr)), ElementsAre("a b"));
}

TEST(TfileNames, TheDistributionTypeListsTheKernelDistributions) {
    std::vector<std::string> expected;
    for (const auto& info : cpchsim::kernel_distributions()) expected.push_back(info.name);
    // The comparison goes place by place, so the names must come in the order of
    // kernel_distributions() as well as match it.
    EXPECT_THAT(take_texts(prg_tfile_name_list_get(PRG_TFILE_TYPE_DISTRIBUTION)), ElementsAreArray(expected));
    EXPECT_TRUE(take_texts(prg_tfile_name_list_get(3)).empty());
}

// A fresh directory under the system's temporary directory, removed after.
class DataFiles : public ::testing::Test {
protected:
    // The process id and the test's name in the path keep tests that run at the same time apart. A
    // slash in a parameterised name would otherwise split it into nested directories. Anything
    // left under the same path is removed first, so each test starts with two empty directories.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info->name();
        std::replace(name.begin(), name.end(), '/', '-');  // parameterised names
        root_ = std::filesystem::temp_directory_path() /
                ("cpchsim-gdf-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "first");
        std::filesystem::create_directories(root_ / "second");
        cpchsim::testing::set_detached_data_dirs({root_ / "first", root_ / "second"});
    }
    // The directory list is set by a free function and does not end with the fixture, so it is
    // emptied here; otherwise a later test could search directories that are gone.
    void TearDown() override {
        cpchsim::testing::set_detached_data_dirs({});
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path write(const std::string& dir, const std::string& name,
                                const std::string& contents) {
        const std::filesystem::path path = root_ / dir / name;
        // Binary mode keeps "\r\n" and "\n" exactly as the case spells them. The temporary stream
        // closes at the end of this statement, so the contents are on file before a test reads
        // them.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    std::filesystem::path root_;
};

struct LinesCase {
    const char* name;
    std::string contents;
    std::vector<std::string> lines;
};

class DataFileLines : public DataFiles, public ::testing::WithParamInterface<LinesCase> {};

TEST_P(DataFileLines, OneEntryPerLine) {
    write("first", "values", GetParam().contents);
    PrgList* entries = prim_prg_gdf_read("values");
    // Stops the test before a null list reaches take_texts. It also makes the EmptyFile case say
    // that an empty file gives an empty list, whereas a file that cannot be read gives null.
    ASSERT_NE(entries, nullptr);
    EXPECT_THAT(take_texts(entries), ElementsAreArray(GetParam().lines));
}

// A newline ends a line and does not start another, so "1\n2\n3\n" and "1\n2\n3" both give three
// entries and a lone "\n" gives one empty entry. The carriage return before a newline is dropped,
// but leading blanks and trailing letters stay, as in " 4.5abc".
INSTANTIATE_TEST_SUITE_P(
    Contents, DataFileLines,
    ::testing::Values(LinesCase{"NewlineEnded", "1\n2\n3\n", {"1", "2", "3"}},
                      LinesCase{"LastLineWithoutNewline", "1\n2\n3", {"1", "2", "3"}},
                      LinesCase{"CarriageReturns", " 4.5abc\r\nabc\r\n", {" 4.5abc", "abc"}},
                      LinesCase{"EmptyLinesKept", "x\n\ny\n", {"x", "", "y"}},
                      LinesCase{"OnlyANewline", "\n", {""}}, LinesCase{"EmptyFile", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// With a name in both directories the first one wins. The directory called "shadow" in the first
// must not end the search: the reader has to pass over it and find the file in the second.
TEST_F(DataFiles, DirectoriesAreSearchedInOrder) {
    write("first", "both", "from first\n");
    write("second", "both", "from second\n");
    write("second", "later", "only second\n");
    std::filesystem::create_directories(root_ / "first" / "shadow");  // not a file
    write("second", "shadow", "the file\n");
    EXPECT_THAT(take_texts(prim_prg_gdf_read("both")), ElementsAre("from first"));
    EXPECT_THAT(take_texts(prim_prg_gdf_read("later")), ElementsAre("only second"));
    EXPECT_THAT(take_texts(prim_prg_gdf_read("shadow")), ElementsAre("the file"));
}

TEST_F(DataFiles, AbsoluteNameIsUsedAsItIs) {
    const std::filesystem::path elsewhere = root_ / "elsewhere.txt";
    std::ofstream(elsewhere) << "7\n";
    EXPECT_THAT(take_texts(prim_prg_gdf_read(elsewhere.c_str())), ElementsAre("7"));
    // This file exists in a data directory under the last part of the absolute name below, so a
    // reader that fell back to searching for that part would return a list and not null.
    write("first", "relative", "1\n");
    EXPECT_EQ(prim_prg_gdf_read((root_ / "nowhere" / "relative").c_str()), nullptr);
}

// A data file beyond 256 MiB is not read into memory (sparse: it takes no
// room on the disk).
TEST_F(DataFiles, AFileBeyondTheLimitGivesNull) {
    write("first", "huge", "1\n");
    // 256 shifted left by 20 is 268435456 bytes, and the one added makes this the smallest size
    // over the limit. The file starts with a good line, so its size is the only reason for null.
    std::filesystem::resize_file(root_ / "first" / "huge", (std::uintmax_t{256} << 20) + 1);
    EXPECT_EQ(prim_prg_gdf_read("huge"), nullptr);
}

TEST_F(DataFiles, MissingOrUnnamedFilesGiveNull) {
    EXPECT_EQ(prim_prg_gdf_read("no such file"), nullptr);
    EXPECT_EQ(prim_prg_gdf_read(""), nullptr);
    EXPECT_EQ(prim_prg_gdf_read(nullptr), nullptr);
    std::filesystem::create_directories(root_ / "first" / "a directory");
    EXPECT_EQ(prim_prg_gdf_read("a directory"), nullptr);
    // The list is emptied before the file is written, and the file goes where the search looked
    // until now, so null can come only from having no directories to search.
    cpchsim::testing::set_detached_data_dirs({});
    write("first", "unseen", "1\n");
    EXPECT_EQ(prim_prg_gdf_read("unseen"), nullptr);  // no data directories
}

// The null pointer ends the argument list and is not itself a line. Each print arrives as one call
// holding its lines in order, so four lines in two prints make two calls.
TEST(OdbPrints, LinesUpToTheNullReachTheirKind) {
    DetachedSinkRecorder sink;
    prim_prg_odb_print_major("Warning: Non-process context.", nullptr);
    prim_prg_odb_print_minor("one", "two", "three", nullptr);
    ASSERT_EQ(sink.calls.size(), 2u);
    EXPECT_EQ(sink.calls[0].operation, "prim_prg_odb_print_major");
    EXPECT_THAT(sink.calls[0].lines, ElementsAre("Warning: Non-process context."));
    EXPECT_EQ(sink.calls[1].operation, "prim_prg_odb_print_minor");
    EXPECT_THAT(sink.calls[1].lines, ElementsAre("one", "two", "three"));
}

}  // namespace
