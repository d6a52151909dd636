// The calibration file: saving, loading, failures that must not lose a
// previous file, and automatic load and save.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "sim_fixture.hpp"
#include "trace_text.hpp"

namespace tarsio {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Block = OffsetsBlock;
using std::chrono::milliseconds;

struct CalibrationFile : testing::Test {
    CalibrationFile() {
        dir = testing::TempDir() + "tarsio-cal-" + std::to_string(::getpid()) + "-" +
              testing::UnitTest::GetInstance()->current_test_info()->name();
        EXPECT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
        path = dir + "/imu.cal";
    }
    ~CalibrationFile() override { static_cast<void>(std::system(("rm -rf '" + dir + "'").c_str())); }

    static void write_file(const std::string& file, const Bytes& bytes) {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static Bytes read_file(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Puts `block` into the chip's offsets registers directly.
    void chip_offsets(const Block& block) {
        const std::uint8_t config = 0x00, ndof = 0x0C;
        ASSERT_EQ(sim->chip->write(0x3D, &config, 1), sim::Outcome::Ok);
        std::this_thread::sleep_for(milliseconds(25));
        ASSERT_EQ(sim->chip->write(0x55, block.data(), block.size()), sim::Outcome::Ok);
        ASSERT_EQ(sim->chip->write(0x3D, &ndof, 1), sim::Outcome::Ok);
        std::this_thread::sleep_for(milliseconds(10));
    }
    int files_in_dir() const {
        int n = 0;
        for (const auto& line : {std::string("ls -A '") + dir + "' | wc -l"}) {
            FILE* p = ::popen(line.c_str(), "r");
            if (p != nullptr) {
                EXPECT_EQ(std::fscanf(p, "%d", &n), 1);
                ::pclose(p);
            }
        }
        return n;
    }

    std::unique_ptr<test::SimDevice> sim = test::started_device();
    std::string dir;
    std::string path;
};

Block pattern(std::uint8_t base) {
    Block block{};
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(base + i);
    return block;
}

TEST_F(CalibrationFile, SaveLoadAndReconnectCarryTheSameBlock) {
    const Block block = pattern(0x30);
    chip_offsets(block);
    ASSERT_TRUE(sim->device.saveCalibrationFile(path));
    EXPECT_EQ(read_file(path), Bytes(block.begin(), block.end()));
    EXPECT_EQ(sim->log.count("Successfully saved calibration to: " + path), 1);
    EXPECT_EQ(files_in_dir(), 1);  // no temporary left behind

    sim->chip->power_cycle();
    std::this_thread::sleep_for(milliseconds(30));
    ASSERT_TRUE(sim->device.loadCalibrationFile(path));
    EXPECT_EQ(sim->log.count("Successfully loaded calibration from: " + path), 1);
    EXPECT_EQ(sim->chip->peek(0, 0x55), 0x30);
    sim->chip->power_cycle();  // configuration lost again: the reconnect must bring the block back
    std::this_thread::sleep_for(milliseconds(30));
    const Bytes restored = [&] {
        test::writes_of_forced_reconnect(*sim);
        Bytes out;
        for (std::uint8_t r = 0x55; r <= 0x6A; ++r) out.push_back(sim->chip->peek(0, r));
        return out;
    }();
    EXPECT_EQ(restored, Bytes(block.begin(), block.end()));
}

TEST_F(CalibrationFile, ShortFilesAreRefusedAndLongOnesUseTheirFirstBytes) {
    write_file(path, Bytes(21, 0x11));
    sim->chip->clear_trace();
    EXPECT_FALSE(sim->device.loadCalibrationFile(path));
    EXPECT_EQ(sim->log.count("Invalid calibration file size (expected 22 bytes): " + path), 1);
    EXPECT_TRUE(sim->chip->trace().empty());

    Bytes long_file(23, 0x22);
    long_file[21] = 0x44;
    long_file[22] = 0x99;
    write_file(path, long_file);
    ASSERT_TRUE(sim->device.loadCalibrationFile(path));
    EXPECT_EQ(sim->chip->peek(0, 0x6A), 0x44);
}

TEST_F(CalibrationFile, EmptyPathAndMissingDirectoryFailToOpen) {
    EXPECT_FALSE(sim->device.loadCalibrationFile(""));
    EXPECT_EQ(sim->log.count("Failed to open calibration file for reading: "), 1);
    EXPECT_FALSE(sim->device.saveCalibrationFile(""));
    EXPECT_EQ(sim->log.count("Failed to open calibration file for writing: "), 1);

    sim->chip->clear_trace();
    const std::string nowhere = dir + "/no/such/dir/imu.cal";
    EXPECT_FALSE(sim->device.saveCalibrationFile(nowhere));
    EXPECT_EQ(sim->log.count("Failed to open calibration file for writing: " + nowhere), 1);
    // The offsets were read first, with the chip switched to Config and back.
    EXPECT_EQ(test::acked_writes(sim->chip->trace()), (std::vector<std::string>{"W3D=00", "W3D=0C"}));
    EXPECT_FALSE(sim->device.loadCalibrationFile(nowhere));
    EXPECT_EQ(sim->log.count("Failed to open calibration file for reading: " + nowhere), 1);
}

TEST_F(CalibrationFile, ReadOnlyDirectoryFailsToOpen) {
    // Root ignores permission bits, but not a read-only file system.
    const std::string read_only = "/proc/tarsio-imu.cal";
    EXPECT_FALSE(sim->device.saveCalibrationFile(read_only));
    EXPECT_EQ(sim->log.count("Failed to open calibration file for writing: " + read_only), 1);
}

TEST_F(CalibrationFile, SaveWithoutAChipLeavesTheOldFileAlone) {
    const Bytes old(22, 0x5A);
    write_file(path, old);
    test::unplug(*sim->chip);
    EXPECT_FALSE(sim->device.saveCalibrationFile(path));
    EXPECT_EQ(sim->log.count("Failed to retrieve offsets. Sensor might not be configured."), 1);
    EXPECT_EQ(read_file(path), old);
}

TEST_F(CalibrationFile, WriteFailureAfterOpeningKeepsTheOldFile) {
    const Bytes old(22, 0x6B);
    write_file(path, old);
    chip_offsets(pattern(0x01));
    // A file-size limit makes the write itself fail once the file is open.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tiny = saved;
    tiny.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const bool saved_ok = sim->device.saveCalibrationFile(path);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);

    EXPECT_FALSE(saved_ok);
    EXPECT_EQ(read_file(path), old);
    EXPECT_EQ(files_in_dir(), 1);
    EXPECT_EQ(sim->log.count("Successfully saved calibration to: " + path), 0);
}

TEST_F(CalibrationFile, BeginWithAMissingFileStillSucceeds) {
    sim->device.enableAutoCalibration(path);
    EXPECT_TRUE(sim->device.begin(OpMode::NDOF));
    EXPECT_EQ(sim->log.count("Failed to open calibration file for reading: " + path), 1);
}

TEST_F(CalibrationFile, BeginLoadsTheFileWhenAutoCalibrationIsOn) {
    const Block block = pattern(0x70);
    write_file(path, Bytes(block.begin(), block.end()));
    sim->device.enableAutoCalibration(path);
    ASSERT_TRUE(sim->device.begin(OpMode::NDOF));
    EXPECT_EQ(sim->chip->peek(0, 0x55), 0x70);
    EXPECT_EQ(sim->chip->peek(0, 0x3D), 0x0C);
    sim->device.disableAutoCalibration();
    sim->chip->clear_trace();
    ASSERT_TRUE(sim->device.begin(OpMode::NDOF));
    for (const auto& w : test::acked_writes(sim->chip->trace())) EXPECT_NE(w, "W55=[22]");
}

TEST_F(CalibrationFile, WorkerSavesOnceWhenFullyCalibratedUntilTheNextBegin) {
    sim->device.enableAutoCalibration(path);
    ASSERT_TRUE(sim->device.begin(OpMode::NDOF));  // arms it
    const Block first = pattern(0x10);
    chip_offsets(first);
    sim::Sample s;
    s.calib_stat = 0xFF;
    sim->chip->set_sample(s);
    ASSERT_TRUE(sim->device.startAsyncReading(100.0, [](const BNO055::AllData&) {}));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_file(path).size() != 22 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(read_file(path), Bytes(first.begin(), first.end()));
    // Done: new offsets and a new path do not cause another save.
    chip_offsets(pattern(0x90));
    sim->device.stopAsyncReading();
    sim->device.disableAutoCalibration();
    const std::string other = dir + "/other.cal";
    sim->device.enableAutoCalibration(other);
    ASSERT_TRUE(sim->device.startAsyncReading(100.0, [](const BNO055::AllData&) {}));
    std::this_thread::sleep_for(milliseconds(200));
    sim->device.stopAsyncReading();
    EXPECT_EQ(sim->log.count("Sensor fully calibrated. Auto-saving calibration offsets..."), 1);
    EXPECT_TRUE(read_file(other).empty());
}

TEST_F(CalibrationFile, AutoSaveSurvivesAFailingStatusRead) {
    sim->device.enableAutoCalibration(path);
    ASSERT_TRUE(sim->device.begin(OpMode::NDOF));
    ASSERT_TRUE(sim->device.startAsyncReading(50.0, [](const BNO055::AllData&) {}));
    test::unplug(*sim->chip);
    std::this_thread::sleep_for(milliseconds(400));
    sim->chip->set_present(true);
    sim->chip->set_bus_openable(true);
    sim::Sample s;
    s.calib_stat = 0xFF;
    sim->chip->set_sample(s);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_file(path).size() != 22 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    sim->device.stopAsyncReading();
    EXPECT_EQ(read_file(path).size(), 22u);
    EXPECT_GE(sim->log.count("I2C/UART read failed permanently"), 1);
}

}  // namespace
}  // namespace tarsio
