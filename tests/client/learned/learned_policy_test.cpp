// The brain bots' brain: the built-in file, loading and naming a brain, the evaluation against an
// independent forward pass in python3, and the float functions it relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client/learned/brains.hpp"
#include "client/learned/fmath.hpp"
#include "fmt/format.h"
#include "support/brain_builder.hpp"
#include "support/support.hpp"
#include "util/fnv1a.hpp"

namespace {

using namespace client::learned;

// The built-in brain's bytes are ours and fixed: tools/make_brain writes the same file everywhere.
constexpr std::uint64_t BUILTIN_FNV = 0xcee69c545d61eeb6ull;

// Returns what the command prints on its standard output. Its exit status is dropped and a pipe
// that cannot be opened gives an empty string, so a caller has to check the text itself.
std::string run(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    if (!p) return out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

// Sets or clears BRAIN_POLICY for one test.
struct EnvPolicy {
    // A null value clears the variable, so the test sees the built-in brain whatever the shell had
    // set. The destructor clears it too and does not bring an earlier value back.
    explicit EnvPolicy(const char* value) {
        if (value)
            setenv("BRAIN_POLICY", value, 1);
        else
            unsetenv("BRAIN_POLICY");
    }
    ~EnvPolicy() { unsetenv("BRAIN_POLICY"); }
};

TEST(BuiltinBrain, LayoutBytesAndLayers) {
    const auto bytes = builtin_brain();
    ASSERT_EQ(bytes.size(), 652296u);
    std::uint64_t header = 0;
    // The first eight bytes are the header's length, lowest byte first, so the loop starts from
    // byte 7: b8 03 and six zeros give 0x3b8 = 952.
    for (int i = 7; i >= 0; --i) header = header << 8 | bytes[static_cast<std::size_t>(i)];
    EXPECT_EQ(header, 952u);
    const std::string text(reinterpret_cast<const char*>(bytes.data()) + 8, 952);
    // The JSON ends at character 945, so 946 characters and six spaces fill the 952, a multiple of
    // 8.
    EXPECT_EQ(text.find_last_not_of(' '), 945u);
    // 1 x 256 floats of four bytes are 1024 bytes, 650312 to 651336, and 8 + 952 + 651336 is the
    // file's whole size of 652296: this tensor is the last one in the data.
    EXPECT_NE(text.find(R"("critic.l2.weight":{"dtype":"F32","shape":[1,256],"data_offsets":[650312,651336]})"),
              std::string::npos);
    EXPECT_EQ(util::fnv1a64(bytes), BUILTIN_FNV) << fmt::format("{:#x}", util::fnv1a64(bytes));

    const auto p = race::infer::from_safetensors(bytes);
    ASSERT_TRUE(p) << p.error();
    // The file also holds critic tensors; the policy takes the 51-256-256-17 chain and leaves them
    // out.
    ASSERT_EQ(p->layers.size(), 3u);
    const std::uint64_t shapes[3][2] = {{51, 256}, {256, 256}, {256, 17}};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(p->layers[k].inputs, shapes[k][0]);
        EXPECT_EQ(p->layers[k].outputs(), shapes[k][1]);
    }
    // Every value is a whole number of 256ths.
    for (const auto& l : p->layers)
        for (const float v : l.weights) ASSERT_EQ(v * 256.0f, std::trunc(v * 256.0f));
}

TEST(LoadPolicy, SourcesNamesAndAFailedLoadKeepsWhatWasThere) {
    support::TempDir dir;
    const auto good = dir / "good.safetensors";
    const auto bad = dir / "bad.safetensors";
    // Eight hidden units set this brain apart from the built-in one with 256, so the first layer's
    // outputs() tells later which of the two is loaded.
    support::write_file(good, support::brain_file(support::brain_layers({51, 8, 17})));
    support::write_file(bad, support::brain_file(support::brain_layers({52, 8, 17})));

    Brains b;
    {
        EnvPolicy env(nullptr);
        EXPECT_EQ(policy_name(b), BUILTIN_NAME);
        const auto name = load_policy(b);
        ASSERT_TRUE(name) << name.error();
        EXPECT_EQ(*name, BUILTIN_NAME);
        EXPECT_EQ(b.policy->layers.size(), 3u);
    }
    {
        EnvPolicy env(good.c_str());
        EXPECT_EQ(policy_name(b), good.string());
        EXPECT_EQ(load_policy(b).value_or("failed"), good.string());
        EXPECT_EQ(b.policy->layers[0].outputs(), 8u);

        // The override wins over the variable; a bad file leaves brain and override as they were,
        // as the console command does it.
        const auto previous = b.override_path;
        b.override_path = bad;
        EXPECT_EQ(policy_name(b), bad.string());
        const auto r = load_policy(b);
        b.override_path = previous;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format("Reading the policy {}: the policy sees 52 numbers, the race gives 51: "
                                         "trained on another observation",
                                         bad.string()));
        EXPECT_EQ(b.policy->layers[0].outputs(), 8u);
        EXPECT_FALSE(b.override_path);

        b.override_path = dir / "missing.safetensors";
        const auto missing = load_policy(b);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), fmt::format("Reading the policy {}: No such file or directory",
                                               (dir / "missing.safetensors").string()));
    }
}

TEST(Evaluate, AgreesWithAnIndependentForwardPassInPython) {
    // python3 writes a brain of its own (51-32-24-17, its own generator) and its outputs for a few
    // observations; ours must read the file and agree within 1e-5.
    support::TempDir dir;
    const auto file = dir / "py.safetensors";
    const std::string script = std::string(BRUMAK_SOURCE_DIR) + "/tests/client/learned/brain_oracle.py";
    const std::string out = run(fmt::format("python3 {} {}", script, file.string()));
    std::istringstream lines(out);
    Brains b;
    b.override_path = file;
    const auto name = load_policy(b);
    ASSERT_TRUE(name) << name.error() << "\n" << out;
    ASSERT_EQ(b.policy->layers.size(), 3u);
    int cases = 0;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::array<float, 51> in{};
        std::array<double, 17> want{};
        for (auto& v : in) fields >> v;
        for (auto& v : want) fields >> v;
        // 51 inputs and 17 outputs make 68 numbers a line; a short line or a word among them sets
        // the stream's fail bit and stops the test here.
        ASSERT_TRUE(fields) << line;
        std::array<float, 17> got{};
        evaluate(*b.network, in, got, b.scratch);
        for (std::size_t j = 0; j < 17; ++j) EXPECT_NEAR(got[j], want[j], 1e-5) << "case " << cases << " output " << j;
        ++cases;
    }
    // Without the count, a script that wrote the brain but printed nothing would pass, as the loop
    // would not run.
    EXPECT_EQ(cases, 4);
}

TEST(Fmath, AgreesWithTheLibraryWithinAFewUlps) {
    for (double x = -30.0; x <= 30.0; x += 0.173) {
        EXPECT_NEAR(fmath::tanh(x), std::tanh(x), 4e-16) << x;
        EXPECT_NEAR(fmath::sin(x), std::sin(x), 1e-15) << x;
        EXPECT_NEAR(fmath::cos(x), std::cos(x), 1e-15) << x;
        // Compared as a ratio, because exp runs from about 1e-13 to 1e13 over this range and one
        // absolute bound could not fit both ends.
        EXPECT_NEAR(fmath::exp(x) / std::exp(x), 1.0, 1e-15) << x;
        if (x > 0) {
            EXPECT_NEAR(fmath::ln(x), std::log(x), 1e-15) << x;
        }
    }
    // Near zero tanh(x) differs from x by about x cubed over three, 3e-28 here, so the tight bound
    // shows digits lost to cancellation.
    EXPECT_NEAR(fmath::tanh(1e-9), 1e-9, 1e-24);
    EXPECT_EQ(fmath::exp(-1000.0), 0.0);
    EXPECT_TRUE(std::isinf(fmath::exp(1000.0)));
    EXPECT_TRUE(std::isinf(fmath::ln(0.0)));
    EXPECT_TRUE(std::isnan(fmath::ln(-1.0)));
    // The conversion gives 0 for NaN, holds at the ends of the range and drops the fraction
    // towards zero; a plain cast of the first three values would be undefined.
    EXPECT_EQ(fmath::to_i64(std::nan("")), 0);
    EXPECT_EQ(fmath::to_i64(1e300), INT64_MAX);
    EXPECT_EQ(fmath::to_i64(-1e300), INT64_MIN);
    EXPECT_EQ(fmath::to_i64(-2.9), -2);
}

}  // namespace
