// Files with a number that is not finite: the readers refuse them with the field, the file and
// the value, after every check of the file's form.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "fixtures.hpp"
#include "reader_fixtures.hpp"
#include "readers/guider_text.hpp"
#include "readers/poscar.hpp"
#include "readers/wyc.hpp"

namespace {

// Runs a table of spoiled input texts through the POSCAR, guider and wyc readers. Each row's text
// goes to a scratch file, the row's reader is called with that file's path, and the expected error
// is completed with the same path before the two are compared. Small builder functions supply
// otherwise well-formed texts, so that a row usually spoils one value and the error can be tied to
// it. A separate test feeds the same builders finite values and expects no exception.
struct FileCase {
    std::string name;
    std::string text;
    std::string message; // "{path}" stands for the file's path
    // Returns nothing, so a row checks only the exception and a parsed result is dropped.
    std::function<void(const std::string&)> read;
};

// GoogleTest prints a parameter through this operator, so a failure shows the row's name instead
// of the whole file text.
std::ostream& operator<<(std::ostream& out, const FileCase& c) {
    return out << c.name;
}

class NonFiniteInFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(NonFiniteInFile, IsRefusedWithItsField) {
    const FileCase& c = GetParam();
    const std::string path = orv_test::write_scratch_file("input", c.text);
    // A copy, because GetParam() gives a const reference and the path is known only once the file
    // is written.
    std::string message = c.message;
    // Replaces the first occurrence only, 6 being the length of "{path}". Each message needs the
    // placeholder: without it find returns npos and replace throws std::out_of_range.
    message.replace(message.find("{path}"), 6, path);
    orv_test::expect_runtime_error([&] { c.read(path); }, message);
}

void read_poscar(const std::string& path) {
    orv::adapter::parse_poscar_file(path);
}

void read_guider(const std::string& path) {
    orv::adapter::parse_guider_text_file(path);
}

void read_wyc(const std::string& path) {
    orv::adapter::parse_wyc_file(path);
}

// A cube of edge 3 with two A sites; lines 9 and 10 are the coordinates.
std::string poscar(const std::string& scale, const std::string& b, const std::string& mode,
                   const std::string& second = "0.5 0.5 0.5") {
    return "t\n" + scale + "\n3 0 0\n" + b + "\n0 0 3\nA\n2\n" + mode + "\n0 0 0\n" + second + "\n";
}

// The text in extra lands just before the IonList header, so it must be empty or end with its own
// newline; otherwise it would run into that header.
std::string guider(const std::string& target, const std::string& extra) {
    return "Target " + target + "\nNTargetSites 8\n" + extra +
           "====IonList====\nNa 1\nCl -1\nSTOP\n"
           "====InputFilename_Prefix_SapceGroup_Recipe_List====\n"
           "POSCAR NaCl 225 NRecipe=1 (Na -> Na K)\nSTOP\n";
}

// The trailing space separates the label from the twelve matrix numbers that a row appends.
const std::string kWycHead = "WYC 1\nop1 ";

// PoscarScaledVector needs a long double that reaches about 1.2e4932: 1e4000 is finite as scale
// and as component, but their product 1e8000 is not. The other two vectors only reach 3e4000, so
// vec_b is the one named. The wyc numbers run row by row, four to a row: the seventh is row 1, col
// 2 and the twelfth row 2, col 3.
INSTANTIATE_TEST_SUITE_P(
    Readers, NonFiniteInFile,
    ::testing::Values(
        FileCase{"PoscarScale", poscar("nan", "0 3 0", "Direct"),
                 "POSCAR scale in {path} has a non-finite value: nan", read_poscar},
        FileCase{"PoscarVector", poscar("1", "0 inf 0", "Direct"),
                 "POSCAR vec_b in {path} has a non-finite component: inf", read_poscar},
        FileCase{"PoscarScaledVector", poscar("1e4000", "0 1e4000 0", "Direct"),
                 "POSCAR vec_b times the scale in {path} has a non-finite component: inf",
                 read_poscar},
        FileCase{"PoscarCoordinate", poscar("1", "0 3 0", "Direct", "0.5 -nan 0.5"),
                 "POSCAR coordinate line 10 in {path} has a non-finite component: nan",
                 read_poscar},
        FileCase{"PoscarCartesianCoordinate", poscar("1", "0 3 0", "Cartesian", "inf 0 0"),
                 "POSCAR coordinate line 10 in {path} has a non-finite component: inf",
                 read_poscar},
        // The checks of the file's form come first and keep their messages.
        FileCase{"PoscarFormFirst", "t\nnan\n3 0 0\n0 3 0\n0 0 3\nA\n2\nDirect\n0 0 0\n",
                 "POSCAR has fewer coordinate lines than expected: {path}", read_poscar},
        FileCase{"GuiderTargetFraction", guider("Na 0.5 Cl nan", ""),
                 "Target fraction of Cl in {path} has a non-finite value: nan", read_guider},
        FileCase{"GuiderIonList",
                 "Target Na 1\nNTargetSites 8\n====IonList====\nNa inf\nSTOP\n"
                 "====InputFilename_Prefix_SapceGroup_Recipe_List====\n"
                 "POSCAR NaCl 225 NRecipe=0 x\nSTOP\n",
                 "IonList oxidation of Na in {path} has a non-finite value: inf", read_guider},
        FileCase{"GuiderChopLevel", guider("Na 1", "ChopLevel nan\n"),
                 "ChopLevel in {path} has a non-finite value: nan", read_guider},
        FileCase{"GuiderShellWidth", guider("Na 1", "ShellWidth -inf\n"),
                 "ShellWidth in {path} has a non-finite value: -inf", read_guider},
        FileCase{"GuiderIdentityLength", guider("Na 1", "WYCIdentityLength nan\n"),
                 "WYCIdentityLength in {path} has a non-finite value: nan", read_guider},
        FileCase{"GuiderAbcWeights", guider("Na 1", "ABCWeights 2 inf 1\n"),
                 "ABCWeights in {path} has a non-finite component: inf", read_guider},
        // Only the value that stands at the end counts: a later line replaces it.
        FileCase{"GuiderLaterLineWins",
                 guider("Na 1", "ChopLevel nan\nChopLevel 9\nShellWidth inf\n"),
                 "ShellWidth in {path} has a non-finite value: inf", read_guider},
        FileCase{"GuiderMissingBlockFirst", "NTargetSites 8\nChopLevel nan\n",
                 "Missing Target block in guider text file: {path}", read_guider},
        // Stream extraction takes no nan, inf or overflowing number: the entry is incomplete.
        FileCase{"WycNaN", kWycHead + "nan 0 0 0 0 1 0 0 0 0 1 0\n",
                 "Missing matrix value for wyc entry 0 (row 0, col 0) in: {path}", read_wyc},
        FileCase{"WycInf", kWycHead + "1 0 0 0 0 1 inf 0 0 0 1 0\n",
                 "Missing matrix value for wyc entry 0 (row 1, col 2) in: {path}", read_wyc},
        FileCase{"WycOverflow", kWycHead + "1 0 0 0 0 1 0 0 0 0 1 1e99999\n",
                 "Missing matrix value for wyc entry 0 (row 2, col 3) in: {path}", read_wyc}),
    orv_test::ByName{});

// The valid files the table above changes one value of.
TEST(NonFiniteInFile, TheBaselinesAreAccepted) {
    // Leaves second at its default, so both coordinate lines are finite.
    EXPECT_NO_THROW(
        read_poscar(orv_test::write_scratch_file("POSCAR", poscar("1", "0 3 0", "Direct"))));
    // Passes a ChopLevel line through extra, which also shows that an optional line in that place
    // is accepted.
    EXPECT_NO_THROW(read_guider(
        orv_test::write_scratch_file("guider", guider("Na 0.5 Cl 0.5", "ChopLevel 9\n"))));
    EXPECT_NO_THROW(
        read_wyc(orv_test::write_scratch_file("wyc", kWycHead + "1 0 0 0 0 1 0 0 0 0 1 0.5\n")));
}

} // namespace
