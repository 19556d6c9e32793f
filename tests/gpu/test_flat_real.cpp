// The flat cell units as built for the card: the device code each carries
// (sm_75 machine code in all, compute_75 PTX only in the second cut build),
// and a call against this machine's CUDA runtime.
#include <gtest/gtest.h>

#include <elf.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <cuda_runtime_api.h>

#include "common/tensor_arg.hpp"
#include "tests/gpu/real_unit.hpp"

namespace {

using zelk::TensorArg;

// (kind, architecture) of every entry of the fat binaries in the library's
// .nv_fatbin section: kind 1 is PTX, kind 2 machine code.
std::set<std::pair<int, int>> device_code(const char* path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> const bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Copies sizeof v bytes from offset at into v only when they all lie inside the file;
    // otherwise v keeps its value, so short or missing files read as zeros.
    auto read = [&](std::size_t at, auto& v) {
        if (at + sizeof v <= bytes.size()) std::memcpy(&v, bytes.data() + at, sizeof v);
    };
    Elf64_Ehdr header{};
    // A file shorter than the ELF header leaves it zeroed: e_shnum 0 gives no sections, then
    // e_shstrndx 0 >= 0 returns the empty set.
    read(0, header);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    // Section headers beyond the file's end stay value-initialised to zero.
    for (std::size_t k = 0; k < sections.size(); ++k) read(header.e_shoff + k * sizeof(Elf64_Shdr), sections[k]);
    std::set<std::pair<int, int>> found;
    if (header.e_shstrndx >= sections.size()) return found;
    Elf64_Shdr const& names = sections[header.e_shstrndx];
    for (Elf64_Shdr const& s : sections) {
        // Each section is looked up by name in the section name table; only sections named
        // .nv_fatbin are walked.
        if (names.sh_offset + s.sh_name >= bytes.size() ||
            std::strcmp(bytes.data() + names.sh_offset + s.sh_name, ".nv_fatbin") != 0)
            continue;
        std::size_t at = s.sh_offset;
        std::size_t const end = s.sh_offset + s.sh_size;
        // Each fat binary header is at least 16 bytes: magic at 0, its header size at 6, the size
        // of its entries at 8.
        while (at + 16 <= end) {
            std::uint32_t magic = 0;
            std::uint16_t head = 0;
            std::uint64_t size = 0;
            read(at, magic);
            // Without the magic, the scan moves on in 8-byte steps to find the next header.
            if (magic != 0xBA55ED50u) {
                at += 8;
                continue;
            }
            read(at + 6, head);
            read(at + 8, size);
            std::size_t entry = at + head;
            // Entries fill the span from at + head to at + head + size; each is at least 32 bytes,
            // and the next starts after its own header and payload.
            while (entry + 32 <= at + head + size) {
                std::uint16_t kind = 0;
                std::uint32_t entry_head = 0, arch = 0;
                std::uint64_t payload = 0;
                read(entry, kind);
                read(entry + 4, entry_head);
                read(entry + 8, payload);
                read(entry + 28, arch);
                // The set keeps each pair once, so two sm_75 machine code entries count as one {2,
                // 75}.
                found.insert({kind, static_cast<int>(arch)});
                entry += entry_head + payload;
            }
            at += head + size;
        }
    }
    return found;
}

constexpr std::pair<int, int> ptx75{1, 75}, sass75{2, 75};

TEST(FlatUnits, CarryTheirDeviceCode) {
    using Code = std::set<std::pair<int, int>>;
    // Comparing whole sets also fails on any extra kind or architecture.
    EXPECT_EQ(device_code(VORN_HESSIAN_ROWS_REAL), Code({sass75}));
    EXPECT_EQ(device_code(VORN_CUT_REAL), Code({sass75}));
    EXPECT_EQ(device_code(VORN_CUT_PTX_REAL), Code({ptx75, sass75}));
}

// Without a card the first fill fails: its text leaves the entry and the
// error buffer keeps what it held.
TEST(FlatUnits, ThrowTheirCudaTextAtTheFirstFillWithoutACard) {
    // Runs only on a machine without a card; with one, the test is skipped with the helper's
    // reason.
    if (zelk::testing::card_present()) GTEST_SKIP() << zelk::testing::card_present_reason;
    // The runtime's failure code here is the code each unit's first fill is expected to report.
    cudaError_t const code = cudaStreamSynchronize(nullptr);
    ASSERT_NE(code, cudaSuccess);

    struct Unit {
        const char* path;
        const char* entry;
        int tensors;
    };
    for (Unit u : {Unit{VORN_HESSIAN_ROWS_REAL, "vorn_body_0feac3ed634039edf4bb", 21},
                   Unit{VORN_CUT_REAL, "vorn_body_0d745900d18e7b6a83b1", 14},
                   Unit{VORN_CUT_PTX_REAL, "vorn_body_0d745900d18e7b6a83b1", 14}}) {
        zelk::testing::LoadedUnit const unit(u.path, u.entry);
        ASSERT_NE(unit.entry, nullptr);
        std::vector<double> buffer(64, 0.5);
        // Poisoned with 77, so the check below shows the failing call wrote nothing to the error
        // buffer.
        std::vector<int> errors(25, 77);
        std::array<long long, 3> const shape = {2, 2, 2};
        // Every tensor shares one 64-double buffer with shape {2, 2, 2}; the last slot becomes the
        // 25-word error buffer.
        std::vector<TensorArg> args(static_cast<std::size_t>(u.tensors), TensorArg{buffer.data(), shape.data(), 0});
        long long const words = 25;
        args.back() = {errors.data(), &words, 0};
        std::vector<long long> scalars(18, 2);
        zelk::CallContext const context{nullptr, nullptr, nullptr};
        // Called with an all-null context; the failure is checked against the synchronize code and
        // labelled with the unit's path.
        zelk::testing::expect_fill_failure([&] { unit.entry(args.data(), scalars.data(), &context); }, code, u.path);
        EXPECT_EQ(errors, std::vector<int>(25, 77)) << u.path;
    }
}

} // namespace
