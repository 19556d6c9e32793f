#include "demo/pgm.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace zelk;

// A file of the given bytes in a directory of this process's own.
class PgmFiles : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("vorn_pgm_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string file(std::string const& bytes) {
        std::filesystem::path const p = dir / ("f" + std::to_string(count++) + ".pgm");
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }

    int count = 0;
};

// Picture (row r from the top, column c) becomes pixel (c, height - 1 - r):
// rows of the result run along x, the top row at the largest y.
TEST_F(PgmFiles, PlainMapWithCommentsTurnsTheTopRowToTheUpperEdge) {
    host::PixelImage const im = demo::read_pgm(file("P2\n# made by hand\n3 2 # width, height\n4#max\n0 1 2\n3 4 9\n"));
    EXPECT_EQ(im.rows, 3);
    EXPECT_EQ(im.cols, 2);
    EXPECT_EQ(im.axes, (std::array<double, 4>{1.0 / 3, 0, 0, 1.0 / 3}));
    // The value 9 above maxval counts as maxval.
    std::vector<double> const want{0.75, 0.0, 1.0, 0.25, 1.0, 0.5};
    EXPECT_EQ(im.pixels, want);
}

TEST_F(PgmFiles, BinaryMapsOfOneAndTwoBytes) {
    struct Case {
        std::string bytes;
        std::vector<double> pixels;  // column-major from the bottom row, as read_pgm stores them
    };
    std::vector<Case> const cases{
        // One byte per pixel; the single whitespace after maxval is the last
        // byte of the header, so pixels of value 10 ('\n') and 32 (' ') are data.
        {std::string("P5\n2 2\n255\n") + std::string("\x0a\x20\x33\xff", 4), {51.0 / 255, 10.0 / 255, 1.0, 32.0 / 255}},
        // Two bytes, most significant first.
        {std::string("P5 1 2 65535\n") + std::string("\x01\x00\xff\xff", 4), {1.0, 256.0 / 65535}},
        // maxval 256 already takes two bytes.
        {std::string("P5\n1 1\n256\n") + std::string("\x00\x80", 2), {0.5}},
    };
    for (Case const& c : cases) {
        host::PixelImage const im = demo::read_pgm(file(c.bytes));
        EXPECT_EQ(im.pixels, c.pixels) << c.bytes;
    }
}

TEST_F(PgmFiles, FaultsAreNamed) {
    struct Case {
        std::string bytes;
        char const* message;
    };
    std::vector<Case> const cases{
        {"P6\n1 1 255\n\x01", "not a PGM (P5 or P2)"},
        {"", "truncated header"},
        {"P2\n2", "truncated header"},
        {"P2\nx 2 255\n", "bad number in the header"},
        {"P2\n2 -2 255\n", "bad number in the header"},
        {"P2\n99999999999999999999 2 255\n", "bad number in the header"},
        {"P2\n3 2.5 255\n", "bad number in the header"},
        {"P2\n0 2 255\n", "unsupported size"},
        {"P2\n16385 1 255\n", "unsupported size"},
        {"P2\n1 1 0\n0\n", "maxval must lie in [1, 65535]"},
        {"P2\n1 1 65536\n0\n", "maxval must lie in [1, 65535]"},
        {"P2\n2 2 255\n1 2 3\n", "truncated pixels"},
        {"P2\n2 1 255\n1 -2\n", "bad pixel value"},
        {"P2\n2 1 255\n1 2x\n", "bad pixel value"},
        {std::string("P5\n2 2 255\n") + "\x01\x02\x03", "truncated pixels"},
        {std::string("P5\n2 1 256\n") + "\x01\x02\x03", "truncated pixels"},
        {"P2\n" + std::string(100, '1') + " 1 255\n", "token too long"},
    };
    for (Case const& c : cases) {
        std::string const path = file(c.bytes);
        try {
            demo::read_pgm(path);
            ADD_FAILURE() << "read: " << c.bytes;
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), path + ": " + c.message) << c.bytes;
        }
    }
    EXPECT_THROW(demo::read_pgm((dir / "missing.pgm").string()), std::runtime_error);
}

}  // namespace
